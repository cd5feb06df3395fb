"""Free baselines: regressions along an order, and a random graph of the true density."""

import numpy as np
import pytest

from brevanta_tools.bench.baselines import random_graph, random_sorted, sort_and_regress, variance_sorted
from brevanta_tools.model.graph import Edge, TrueGraph
from brevanta_tools.scoring.score import score

pytestmark = pytest.mark.tools

NAMES = ["w", "x", "y", "z"]
TRUTH = TrueGraph(NAMES, [Edge("w", "x", 0), Edge("x", "y", 1), Edge("y", "y", 1), Edge("w", "z", 2),
                          Edge("x", "z", 0)])


@pytest.fixture(scope="module")
def data():
    """3,000 steps of TRUTH as a linear model with unit noise; variances rise along w, x, z and y."""
    rng = np.random.default_rng(5)
    noise = rng.standard_normal((3000, 4))
    values = np.zeros((3000, 4))
    for t in range(2, 3000):
        w = noise[t, 0]
        x = 0.8 * w + noise[t, 1]
        y = 0.7 * values[t - 1, 1] + 0.5 * values[t - 1, 2] + noise[t, 2]
        z = 0.6 * values[t - 2, 0] + 0.7 * x + noise[t, 3]
        values[t] = (w, x, y, z)
    return values[2:].astype(np.float32)


def links(estimate):
    return sorted((link.parent, link.child, link.lag) for link in estimate.links)


def test_regressions_along_the_causal_order_find_the_graph(data):
    estimate = sort_and_regress(data, NAMES, [0, 1, 3, 2], tau_max=2, alpha=0.001)
    assert links(estimate) == sorted(TRUTH.edges)
    assert estimate.p_values.shape == (4, 4, 3)
    # Same-step candidates against the order are never regressed on.
    assert estimate.p_values[1, 0, 0] == 1.0 and estimate.p_values[3, 1, 0] == 1.0
    assert score(TRUTH, estimate)["orientation"]["f1"] == 1.0


def test_the_order_decides_the_same_step_orientation(data):
    estimate = sort_and_regress(data, NAMES, [2, 3, 1, 0], tau_max=2, alpha=0.001)
    same_step = [link for link in links(estimate) if link[2] == 0]
    assert ("x", "w", 0) in same_step and ("z", "x", 0) in same_step
    assert all(NAMES.index(parent) > NAMES.index(child) or (parent, child) == ("y", "z") for parent, child, _ in
               same_step)


def test_variance_sorting_follows_the_variances(data):
    """The fixture's variances rise along its causal order, so variance sorting orients every
    same-step link right; rescaled so that they fall, it orients every one wrong."""
    right = variance_sorted(data, NAMES, tau_max=2, alpha=0.001)
    assert links(right) == sorted(TRUTH.edges)
    wrong = variance_sorted(data * np.float32([100, 10, 1, 0.1]), NAMES, tau_max=2, alpha=0.001)
    assert {(child, parent) for parent, child, lag in links(wrong) if lag == 0} == {("w", "x"), ("x", "z")}


def test_random_sorting_is_seeded(data):
    first = random_sorted(data, NAMES, tau_max=1, seed=3)
    assert links(first) == links(random_sorted(data, NAMES, tau_max=1, seed=3))
    orders = {tuple(links(random_sorted(data, NAMES, tau_max=1, seed=seed))) for seed in range(8)}
    assert len(orders) > 1


def test_missing_rows_and_constant_columns(data):
    data = data.copy()
    data[::10, 2] = np.nan
    data[:, 3] = 1.5
    estimate = sort_and_regress(data, NAMES, [0, 1, 3, 2], tau_max=2, alpha=0.001)
    assert {link for link in links(estimate)} == {("w", "x", 0), ("x", "y", 1), ("y", "y", 1)}
    assert (estimate.p_values[3, :, :] == 1.0).all() and (estimate.p_values[:, 3, :] == 1.0).all()


@pytest.mark.parametrize("call, message", [
    (lambda data: sort_and_regress(data, NAMES, [0, 1, 2], tau_max=1), r"the order \[0, 1, 2\] is not a permutation"),
    (lambda data: sort_and_regress(data, NAMES, [0, 1, 2, 2], tau_max=1), "is not a permutation of the 4 columns"),
    (lambda data: sort_and_regress(data, NAMES, [0, 1, 2, 3], tau_max=-1), "tau_max -1 is not an integer"),
    (lambda data: sort_and_regress(data, NAMES, [0, 1, 2, 3], tau_max=1, alpha=1.5), r"alpha 1.5 is not within \(0, 1\)"),
    (lambda data: sort_and_regress(data[:, :3], NAMES, [0, 1, 2], tau_max=1), r"the values have shape \(2998, 3\)"),
    (lambda data: sort_and_regress(data[:8], NAMES, [0, 1, 2, 3], tau_max=2),
     "6 rows without a missing value are too few to regress w on 8 values"),
], ids=["short-order", "repeated-order", "tau-max", "alpha", "names", "too-few-rows"])
def test_bad_arguments(data, call, message):
    with pytest.raises(ValueError, match=message):
        call(data)


def test_a_random_graph_has_the_truths_density_at_each_lag():
    truth = TrueGraph(NAMES, [*TRUTH.edges, Edge("z", "w", 1), Edge("w", "w", 1)])
    estimate = random_graph(truth, seed=4)
    assert estimate.tau_max == 2
    for lag, count in ((0, 2), (1, 4), (2, 1)):
        assert sum(link.lag == lag for link in estimate.links) == count
    # The links are the best scored candidates of their lag; a same-step pair scores alike both ways.
    for lag in (1, 2):
        linked = estimate.graph[:, :, lag] != 0
        assert estimate.scores[:, :, lag][linked].min() > estimate.scores[:, :, lag][~linked].max()
    assert (estimate.scores[:, :, 0] == estimate.scores[:, :, 0].T).all()
    assert links(random_graph(truth, seed=4)) == links(estimate) != links(random_graph(truth, seed=5))
    assert random_graph(truth, seed=4, tau_max=4).tau_max == 4
    with pytest.raises(ValueError, match="tau_max 1 is not an integer at least the truth's largest lag, 2"):
        random_graph(truth, seed=4, tau_max=1)


def test_a_random_graph_scores_as_chance():
    aurocs = [score(TRUTH, random_graph(TRUTH, seed=seed))["auroc"] for seed in range(200)]
    assert np.mean(aurocs) == pytest.approx(0.5, abs=0.03)
