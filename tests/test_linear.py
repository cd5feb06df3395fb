"""The linear kernel: the predictor clamped to [lower_bound, upper_bound], and
the noise picks that every kernel's draw may make instead."""

import math
import re

import pytest

import brevanta
from helpers import WARM_UP, assert_share


def linear_node(kernel: str, name: str = "y") -> str:
    return f"{name}:\n  kernel: {kernel}\n  dependencies:\n"


def main_values(path: str, steps: int = 3) -> list[float]:
    history = brevanta.Ostrane(path).run(steps)
    return [value for step in history[WARM_UP:] for value in step.values()]


@pytest.mark.parametrize(
    "terms, lower, upper, expected",
    [
        pytest.param("[]", "1", "5", 1.0, id="no-terms-clamped-up"),
        pytest.param("[{value: 3}]", "1", "5", 3.0, id="inside"),
        pytest.param("[{value: 1}]", "1", "5", 1.0, id="at-lower"),
        pytest.param("[{value: 5}]", "1", "5", 5.0, id="at-upper"),
        pytest.param("[{value: -2}]", "1", "5", 1.0, id="below"),
        pytest.param("[{value: 7}]", "1", "5", 5.0, id="above"),
        pytest.param("[{value: 3.5}]", "-10", "10", 3.5, id="not-moved-onto-domain"),
        pytest.param("[{value: .inf}]", "1", "5", 5.0, id="plus-infinity"),
        pytest.param("[{value: -.inf}]", "1", "5", 1.0, id="minus-infinity"),
        pytest.param("[{value: .inf}, {value: -.inf}]", "1", "5", math.nan, id="infinities-cancel-to-nan"),
        pytest.param("[{value: .nan}]", "1", "5", math.nan, id="nan-passes"),
        pytest.param("[{value: .nan}]", "2", "2", math.nan, id="nan-passes-equal-bounds"),
        pytest.param("[{value: 4}]", "2", "2", 2.0, id="equal-bounds"),
        pytest.param("[{value: 3}]", "-.inf", ".inf", 3.0, id="infinite-bounds"),
        # The lower bound is tested first.
        pytest.param("[{value: 4}]", "5", "3", 5.0, id="reversed-between"),
        pytest.param("[{value: 6}]", "5", "3", 3.0, id="reversed-above-both"),
        pytest.param("[{value: 2}]", "5", "3", 5.0, id="reversed-below-both"),
        pytest.param("[{value: 4}]", ".nan", "3", 3.0, id="nan-lower-bound"),
        pytest.param("[{value: 4}]", "1", ".nan", 4.0, id="nan-upper-bound"),
    ],
)
def test_clamp(config, terms, lower, upper, expected):
    kernel = f"{{type: linear, sample_domain: [0, 1], lower_bound: {lower}, upper_bound: {upper}, terms: {terms}}}"
    values = set(map(repr, main_values(config(linear_node(kernel)))))
    assert values == {repr(expected)}


@pytest.mark.parametrize(
    "keys, error, message",
    [
        pytest.param("lower_bound: 0, upper_bound: 1", ValueError, "LinearKernel must contain 'sample_domain'", id="no-domain"),
        pytest.param("sample_domain: [0], upper_bound: 1", ValueError, "LinearKernel must contain 'lower_bound'", id="no-lower"),
        pytest.param("sample_domain: [0], lower_bound: 0", ValueError, "LinearKernel must contain 'upper_bound'", id="no-upper"),
        pytest.param("sample_domain: [0]", ValueError, "LinearKernel must contain 'lower_bound'", id="no-bounds"),
        pytest.param("noise: 0", ValueError, "LinearKernel must contain 'sample_domain'", id="nothing"),
        pytest.param("sample_domain: , lower_bound: 0, upper_bound: 1", RuntimeError, "bad conversion", id="domain-without-value"),
        pytest.param("sample_domain: ", RuntimeError, "bad conversion", id="domain-converted-before-own-checks"),
        pytest.param("sample_domain: [0], lower_bound: ", RuntimeError, "bad conversion", id="lower-converted-before-upper-checked"),
        pytest.param("sample_domain: [0], lower_bound: 0, upper_bound: high", RuntimeError, "bad conversion", id="upper-not-a-number"),
        pytest.param("sample_domain: [0], lower_bound: [0], upper_bound: 1", RuntimeError, "bad conversion", id="lower-a-sequence"),
        pytest.param("sample_domain: [], lower_bound: 0, upper_bound: 1", RuntimeError, "sample_domain is not set for linear kernel", id="empty-domain"),
        pytest.param("sample_domain: [0], lower_bound: 0, upper_bound: 1, noise: ", RuntimeError, "bad conversion", id="noise-without-value"),
    ],
)
def test_required_keys(config, keys, error, message):
    with pytest.raises(error, match=re.escape(message)):
        brevanta.Ostrane(config(linear_node(f"{{type: linear, {keys}}}")))


def test_noise_share_is_uniform_over_the_domain(config):
    # A quarter of the draws are noise picks, 5 or 7 with equal chance; the rest
    # follow the rule, which always gives 1.
    nodes = "".join(
        linear_node("{type: linear, sample_domain: [5, 7], lower_bound: 0, upper_bound: 10, noise: 0.25, terms: [{value: 1}]}", f"y{i}")
        for i in range(20)
    )
    values = main_values(config(nodes), 2000)
    assert set(values) <= {1.0, 5.0, 7.0}
    assert_share(values, 1.0, 0.75)
    assert_share(values, 5.0, 0.125)
    assert_share(values, 7.0, 0.125)


@pytest.mark.parametrize("noise", ["0", "-1", ".nan", "-.inf"])
def test_noise_off_always_follows_the_rule(config, noise):
    kernel = f"{{type: linear, sample_domain: [5, 7], lower_bound: 0, upper_bound: 10, noise: {noise}, terms: [{{value: 1}}]}}"
    assert set(main_values(config(linear_node(kernel)), 500)) == {1.0}


@pytest.mark.parametrize("noise", ["1", "3", ".inf"])
def test_full_noise_never_evaluates_the_predictor(config, noise):
    # The predictor's indicator would fail its lookup; it is never evaluated.
    terms = "[{value: 1, indicators: [{type: equal_to, variable: {0: nosuch}, threshold: 0}]}]"
    kernel = f"{{type: linear, sample_domain: [5, 7], lower_bound: 0, upper_bound: 10, noise: {noise}, terms: {terms}}}"
    values = main_values(config(linear_node(kernel)), 500)
    assert set(values) == {5.0, 7.0}  # both appear: each is missing with probability 2^-501


def test_warm_up_picks_from_the_domain(config):
    kernel = "{type: linear, sample_domain: [-3, 8], lower_bound: 0, upper_bound: 1, terms: [{value: 0.5}]}"
    history = brevanta.Ostrane(config(linear_node(kernel))).run(5)
    assert {step["y"] for step in history[:WARM_UP]} <= {-3.0, 8.0}
    assert {step["y"] for step in history[WARM_UP:]} == {0.5}
