"""Discretised noise laws: their shape and scale, and what a node reading one looks like in a run."""

import json

import numpy as np
import pytest
from scipy import stats

import brevanta
from brevanta_tools.model.check import check_text
from brevanta_tools.cases.noise import LAWS, discretised_law, noise_section, noise_term

pytestmark = pytest.mark.tools

# Each law with standard deviation 1, and its robust scale (IQR / 1.349) over its sd.
CONTINUOUS = {
    "gaussian": stats.norm(),
    "laplace": stats.laplace(scale=1 / np.sqrt(2)),
    "student-t": stats.t(5, scale=np.sqrt(3 / 5)),
    "uniform": stats.uniform(-np.sqrt(3), 2 * np.sqrt(3)),
}


def robust_ratio(law):
    """IQR / 1.349 over the standard deviation."""
    return (law.ppf(0.75) - law.ppf(0.25)) / 1.349 / law.std()


@pytest.mark.parametrize("law", LAWS)
def test_the_discrete_law_is_the_law_scaled_to_the_sd(law):
    discrete = discretised_law(law, 2.5)
    assert discrete.sd == pytest.approx(2.5, rel=1e-5) and discrete.mean == pytest.approx(0.0, abs=1e-9)
    assert (discrete.values == -discrete.values[::-1]).all() and (discrete.probs == discrete.probs[::-1]).all()
    assert discrete.probs.sum() == pytest.approx(1.0, abs=1e-5) and (discrete.probs > 0).all()
    # At each value the continuous law's distribution function passes through the middle of the
    # discrete one's step (Student-t's the least closely: the scaling that gives back the sd its
    # tails beyond six sds took widens the rest a little).
    middle = np.cumsum(discrete.probs) - discrete.probs / 2
    assert np.abs(middle - CONTINUOUS[law].cdf(discrete.values / 2.5)).max() < 0.005


@pytest.mark.parametrize("call, message", [
    (lambda: discretised_law("cauchy", 1.0), "noise law 'cauchy' is not one of gaussian, laplace, student-t, uniform"),
    (lambda: discretised_law("gaussian", 0.0), "noise sd 0.0 is not a number above 0"),
    (lambda: discretised_law("gaussian", float("nan")), "noise sd nan is not a number above 0"),
    (lambda: discretised_law("laplace", 1.0, values=1), "noise values 1 is not an integer of 2 or more"),
    (lambda: discretised_law("student-t", 1.0, dof=2), "student-t dof 2 is not a number above 2"),
], ids=["unknown-law", "zero-sd", "nan-sd", "one-value", "infinite-variance"])
def test_bad_parameters_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("sd", [0.3, 2.5])
@pytest.mark.parametrize("law", LAWS)
def test_the_term_gives_the_node_mean_0_and_the_sd(law, sd):
    kernel = noise_section(law)["kernel"]
    if kernel["type"] == "binomial":  # the Gaussian: a count of fair trials
        values = np.arange(kernel["dim"] + 1)
        probs = stats.binom(kernel["dim"], 0.5).pmf(values)
    else:
        values, probs = np.array(kernel["sample_domain"]), np.array(kernel["probs"])
    term = noise_term("e", law, sd)
    added = term.get("intercept", 0.0) + term["value"] * values
    assert np.dot(added, probs) == pytest.approx(0.0, abs=1e-6)
    # The scale is written to 3 significant digits.
    assert np.sqrt(np.dot(added**2, probs)) == pytest.approx(sd, rel=5e-3)


def noisy_model(law):
    """x: only noise; y: 0.6 of its own past, 0.8 of x and noise, both noises of sd 1."""
    linear = {"type": "linear", "sample_domain": [0], "lower_bound": -100, "upper_bound": 100}
    return {
        "e_x": noise_section(law),
        "e_y": noise_section(law),
        "x": {"kernel": {**linear, "terms": [noise_term("e_x", law, 1.0)]}, "dependencies": {0: ["e_x"]}},
        "y": {"kernel": {**linear, "terms": [{"value": 0.6, "variables": {1: ["y"]}}, {"value": 0.8, "variables": {0: ["x"]}},
                                             noise_term("e_y", law, 1.0)]},
              "dependencies": {0: ["x", "e_y"], 1: ["y"]}},
    }


@pytest.mark.parametrize("law", LAWS)
def test_a_node_given_such_noise_has_a_robust_scale_near_its_sd(tmp_path, law):
    text = json.dumps(noisy_model(law))
    assert check_text(text) == []
    path = tmp_path / "model.yaml"
    path.write_text(text)
    history = brevanta.Ostrane(str(path)).run(100_000)[6:]
    ratios = {}
    for node in ("x", "y"):
        series = np.array([row[node] for row in history])
        quartiles = np.percentile(series, [25, 75])
        ratios[node] = (quartiles[1] - quartiles[0]) / 1.349 / series.std()
        if node == "x":
            # A node of noise alone has the law's sd: 100,000 draws of the most heavy-tailed law
            # put it within 2 % (5 sds).
            assert series.std() == pytest.approx(1.0, rel=0.03)
    # A node of noise alone has its law's robust ratio, 0.73 for Laplace and 1.28 for uniform;
    # its quartiles fall on the grid of values, which moves the ratio by 2 % (a sd) at most.
    assert ratios["x"] == pytest.approx(robust_ratio(CONTINUOUS[law]), rel=0.12)
    # Mixed with its past and its parent's noise, every law's node comes within 8 % of 1
    # (100,000 steps: within 1 % at 5 sds).
    assert ratios["y"] == pytest.approx(1.0, rel=0.2)
