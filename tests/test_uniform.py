"""The uniform kernel: weighted picks from a node's sample domain."""

import re

import pytest

import brevanta
from helpers import COPIES, WARM_UP, assert_share


def uniform_nodes(kernel: str, copies: int = COPIES) -> str:
    """`copies` nodes u00, u01, ... that share one kernel section (a YAML flow mapping)."""
    return "".join(f"u{i:02}:\n  kernel: {kernel}\n  dependencies:\n" for i in range(copies))


def main_draws(path: str, steps: int) -> list[float]:
    history = brevanta.Ostrane(path).run(steps)
    return [value for step in history[WARM_UP:] for value in step.values()]


@pytest.mark.parametrize(
    "kernel, shares",
    [
        pytest.param("{type: uniform, sample_domain: [1, 2, 3]}", {1: 1 / 3, 2: 1 / 3, 3: 1 / 3}, id="default-equal-weights"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [1, 3]}", {0: 0.25, 1: 0.75}, id="relative-weights"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [0.2, 0.6]}", {0: 0.25, 1: 0.75}, id="weights-not-summing-to-1"),
        pytest.param("{type: uniform, sample_domain: [5, 5, 7]}", {5: 2 / 3, 7: 1 / 3}, id="repeated-value-counts-twice"),
        pytest.param("{type: uniform, sample_domain: [5, 7, 5], probs: [1, 2, 1]}", {5: 0.5, 7: 0.5}, id="repeated-value-own-weights"),
        pytest.param("{type: uniform, sample_domain: [4, 5, 6], probs: [0, 1, 3]}", {4: 0, 5: 0.25, 6: 0.75}, id="zero-weight-never-drawn"),
    ],
)
def test_weighted_pick_proportions(config, kernel, shares):
    values = main_draws(config(uniform_nodes(kernel)), 2000)  # 40,020 draws
    assert set(values) <= set(shares)
    for target, p in shares.items():
        assert_share(values, target, p)


@pytest.mark.parametrize(
    "probs",
    [
        pytest.param("[]", id="empty"),
        pytest.param("[1]", id="single-weight"),
        pytest.param("[0.25]", id="single-small-weight"),
        pytest.param("[3, 0]", id="later-weights-zero"),
    ],
)
def test_short_probs_only_yield_the_first_elements(config, probs):
    kernel = f"{{type: uniform, sample_domain: [4, 5, 6], probs: {probs}}}"
    assert set(main_draws(config(uniform_nodes(kernel, copies=5)), 500)) == {4.0}


def test_short_probs_never_reach_the_unweighted_tail(config):
    kernel = "{type: uniform, sample_domain: [4, 5, 6], probs: [1, 1]}"
    values = main_draws(config(uniform_nodes(kernel)), 1000)
    assert set(values) <= {4.0, 5.0}
    assert_share(values, 4.0, 0.5)


def test_noise_picks_ignore_probs(config):
    # Half the draws are noise picks, equally 0 or 1; the other half follow probs
    # and are always 0: so 1 makes up a quarter of the draws.
    kernel = "{type: uniform, sample_domain: [0, 1], probs: [1, 0], noise: 0.5}"
    values = main_draws(config(uniform_nodes(kernel)), 2000)
    assert_share(values, 1.0, 0.25)


def test_noise_of_one_makes_every_draw_an_equal_pick(config):
    kernel = "{type: uniform, sample_domain: [0, 1], probs: [1, 0], noise: 1}"
    assert_share(main_draws(config(uniform_nodes(kernel)), 2000), 1.0, 0.5)


def test_warm_up_ignores_probs(config):
    # Every run begins with six warm-up steps of equal picks; with a negative
    # step count a run is nothing but its warm-up.
    kernel = "{type: uniform, sample_domain: [0, 1], probs: [1, 0]}"
    simulator = brevanta.Ostrane(config(uniform_nodes(kernel, copies=50)))
    for _ in range(39):
        simulator.run(-1)
    warm_up = [value for step in simulator.run(-1) for value in step.values()]
    assert len(warm_up) == 40 * WARM_UP * 50
    assert_share(warm_up, 1.0, 0.5)
    # The main steps follow probs: always 0.
    main = simulator.run(50)[-51:]
    assert {value for step in main for value in step.values()} == {0.0}


@pytest.mark.parametrize(
    "kernel, error, message",
    [
        pytest.param(
            "{type: uniform, sample_domain: [0, 1], probs: [1, 1, 1]}",
            ValueError,
            "UniformKernel 'probs' has 3 weights but 'sample_domain' has only 2 elements",
            id="probs-longer-than-domain",
        ),
        pytest.param(
            "{type: uniform, sample_domain: [], probs: [1]}",
            ValueError,
            "UniformKernel 'probs' has 1 weights but 'sample_domain' has only 0 elements",
            id="probs-with-empty-domain",
        ),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [1, -1]}", ValueError, "UniformKernel 'probs'", id="negative-weight"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [.nan, 1]}", ValueError, "UniformKernel 'probs'", id="nan-weight"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [1, .inf]}", ValueError, "UniformKernel 'probs'", id="infinite-weight"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [0, 0]}", ValueError, "UniformKernel 'probs'", id="all-zero-weights"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [0]}", ValueError, "UniformKernel 'probs'", id="single-zero-weight"),
        pytest.param("{type: uniform, probs: [1]}", ValueError, "UniformKernel must contain 'sample_domain'", id="no-domain"),
        pytest.param("{type: uniform, sample_domain: []}", RuntimeError, "sample_domain is not set for uniform kernel", id="empty-domain"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: }", RuntimeError, "bad conversion", id="probs-without-value"),
        pytest.param("{type: uniform, sample_domain: [0, 1], probs: [a, b]}", RuntimeError, "bad conversion", id="probs-not-numbers"),
    ],
)
def test_invalid_configurations_are_refused_at_load(config, kernel, error, message):
    path = config(uniform_nodes(kernel, copies=1))
    with pytest.raises(error, match=re.escape(message)):
        brevanta.Ostrane(path)
