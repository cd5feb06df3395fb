"""The mixed kernel: one linear or Poisson component chosen by weight per draw."""

import math
import re

import pytest

import brevanta
from helpers import COPIES, WARM_UP, assert_share


# Components whose rule gives a recognisable value.
HUNDRED = "{type: linear, sample_domain: [0], lower_bound: 100, upper_bound: 100}"
TWO_HUNDRED = "{type: linear, sample_domain: [0], lower_bound: 200, upper_bound: 200}"
POISSON = "{type: poisson, limit: }"  # mean 1: never near 100


def mixed_nodes(kernel: str, copies: int = 1) -> str:
    return "".join(f"m{i:02}:\n  kernel: {kernel}\n  dependencies:\n" for i in range(copies))


def mixed(kernels: str, probs: str = "[1]", noise: str = "0", domain: str = "[-1]") -> str:
    return f"{{type: mixed, noise: {noise}, sample_domain: {domain}, mixed_probs: {probs}, kernels: {kernels}}}"


def draws(path: str, steps: int) -> list[float]:
    history = brevanta.Ostrane(path).run(steps)
    return [value for step in history[WARM_UP:] for value in step.values()]


# Every statistical check allows 6 standard deviations: a correct build fails
# one with probability about 2e-9, far less than once in a million runs.
def test_linear_and_poisson_components_by_weight(config):
    values = draws(config(mixed_nodes(mixed(f"[{HUNDRED}, {POISSON}]", "[0.7, 0.3]"), COPIES)), 2500)
    assert_share(values, 100.0, 0.7)
    counts = [v for v in values if v != 100.0]
    assert all(v >= 0 and v == int(v) for v in counts)
    # The Poisson component's own draws have mean 1.
    assert abs(sum(counts) / len(counts) - 1) <= 6 * math.sqrt(1 / len(counts))
    assert_share(counts, 0.0, math.exp(-1))


@pytest.mark.parametrize(
    "kernels, probs, expected",
    [
        pytest.param(f"[{HUNDRED}, {TWO_HUNDRED}]", "[]", 100.0, id="empty-weights-first"),
        pytest.param(f"[{HUNDRED}, {TWO_HUNDRED}]", "[5]", 100.0, id="single-weight-first"),
        pytest.param(f"[{HUNDRED}, {TWO_HUNDRED}, {POISSON}]", "[0, 1]", 200.0, id="shorter-weights-never-later"),
        pytest.param(f"[{HUNDRED}, {TWO_HUNDRED}]", "[0, 2]", 200.0, id="zero-weight-never-chosen"),
    ],
)
def test_choice_by_weight(config, kernels, probs, expected):
    assert set(draws(config(mixed_nodes(mixed(kernels, probs), 5)), 200)) == {expected}


def test_two_independent_noise_decisions(config):
    # Half the draws are the mixed kernel's own noise picks (-1); of the rest,
    # half are the component's noise picks (7), and half its rule (100).
    component = "{type: linear, sample_domain: [7], lower_bound: 100, upper_bound: 100, noise: 0.5}"
    values = draws(config(mixed_nodes(mixed(f"[{component}]", noise="0.5", domain="[-1]"), COPIES)), 2500)
    assert_share(values, -1.0, 0.5)
    assert_share(values, 7.0, 0.25)
    assert_share(values, 100.0, 0.25)


def test_component_noise_applies_only_when_chosen(config):
    noisy = "{type: linear, sample_domain: [7], lower_bound: 200, upper_bound: 200, noise: 1}"
    values = draws(config(mixed_nodes(mixed(f"[{HUNDRED}, {noisy}]", "[3, 1]"), COPIES)), 2500)
    assert set(values) == {100.0, 7.0}
    assert_share(values, 7.0, 0.25)


def test_warm_up_and_noise_use_the_mixed_domain(config):
    kernels = "[{type: poisson, limit: {value: 3}, noise: 1}]"
    simulator = brevanta.Ostrane(config(mixed_nodes(mixed(kernels, noise="1", domain="[-1, -2]"), COPIES)))
    history = simulator.run(100)
    assert {v for step in history for v in step.values()} == {-1.0, -2.0}


@pytest.mark.parametrize(
    "kernel, error, message",
    [
        pytest.param("{type: mixed, sample_domain: [1], mixed_probs: [1], kernels: [" + HUNDRED + "]}", RuntimeError, 'invalid node; first invalid key: "noise"', id="no-noise"),
        pytest.param("{type: mixed, sample_domain: [1], kernels: [" + HUNDRED + "]}", RuntimeError, 'invalid node; first invalid key: "noise"', id="noise-reported-before-weights"),
        pytest.param("{type: mixed, noise: 0, sample_domain: [1], kernels: [" + HUNDRED + "]}", ValueError, "MixedKernel must contain 'mixed_probs'", id="no-weights"),
        pytest.param("{type: mixed, noise: , sample_domain: [1], mixed_probs: [1], kernels: [" + HUNDRED + "]}", RuntimeError, "bad conversion", id="noise-without-value"),
        pytest.param("{type: mixed, noise: 0, sample_domain: [1], mixed_probs: , kernels: [" + HUNDRED + "]}", RuntimeError, "bad conversion", id="weights-without-value"),
        pytest.param(mixed(f"[{HUNDRED}]", domain="[]"), RuntimeError, "sample_domain is not set for mixed kernel", id="empty-domain"),
        pytest.param("{type: mixed, noise: 0, mixed_probs: [1], kernels: [" + HUNDRED + "]}", RuntimeError, "sample_domain is not set for mixed kernel", id="no-domain"),
        # Components
        pytest.param(mixed("[{type: uniform, sample_domain: [1]}]"), ValueError, "Kernel type not supported: uniform", id="uniform-component"),
        pytest.param(mixed("[{type: constant, value: 1}]"), ValueError, "Kernel type not supported: constant", id="constant-component"),
        pytest.param(mixed("[{type: binomial, dim: 3}]"), ValueError, "Kernel type not supported: binomial", id="binomial-component"),
        pytest.param(mixed(f"[{mixed(f'[{HUNDRED}]')}]"), ValueError, "Kernel type not supported: mixed", id="no-nesting"),
        pytest.param(mixed("[{type: Linear, sample_domain: [0], lower_bound: 0, upper_bound: 1}]"), ValueError, "Kernel type not supported: Linear", id="type-is-case-sensitive"),
        pytest.param(mixed("[{sample_domain: [0], lower_bound: 0, upper_bound: 1}]"), RuntimeError, 'invalid node; first invalid key: "type"', id="component-without-type"),
        pytest.param(mixed("[linear]"), RuntimeError, 'operator[] call on a scalar (key: "type")', id="scalar-component"),
        pytest.param(mixed("{a: " + HUNDRED + "}"), RuntimeError, "map iterator as a sequence iterator", id="components-as-mapping"),
        pytest.param(mixed("[{type: linear, sample_domain: [0], upper_bound: 1}]"), ValueError, "LinearKernel must contain 'lower_bound'", id="linear-component-keys"),
        pytest.param(mixed("[{type: poisson}]"), RuntimeError, 'invalid node; first invalid key: "limit"', id="poisson-component-keys"),
        pytest.param(mixed(f"[{HUNDRED}, {{type: poisson, limit: {{value: 1e10}}}}]", "[1, 1]"), ValueError, "PoissonKernel 'limit'", id="poisson-component-capacity"),
        # Every weight needs a component, and there must be one.
        pytest.param(mixed(f"[{HUNDRED}, {POISSON}]", "[1, 1, 1]"), ValueError, "MixedKernel 'mixed_probs' has 3 weights but 'kernels' has 2 components", id="more-weights-than-components"),
        pytest.param(mixed("[]", "[1]"), ValueError, "MixedKernel 'mixed_probs' has 1 weights but 'kernels' has 0 components", id="no-components"),
        pytest.param("{type: mixed, noise: 0, sample_domain: [1], mixed_probs: []}", ValueError, "MixedKernel 'mixed_probs' has 0 weights but 'kernels' has 0 components", id="kernels-absent"),
        pytest.param(mixed("", "[]"), ValueError, "MixedKernel 'mixed_probs' has 0 weights but 'kernels' has 0 components", id="kernels-null"),
        pytest.param(mixed(f"[{HUNDRED}, {POISSON}]", "[1, -1]"), ValueError, "MixedKernel 'mixed_probs'", id="negative-weight"),
        pytest.param(mixed(f"[{HUNDRED}, {POISSON}]", "[.nan, 1]"), ValueError, "MixedKernel 'mixed_probs'", id="nan-weight"),
        pytest.param(mixed(f"[{HUNDRED}, {POISSON}]", "[1, .inf]"), ValueError, "MixedKernel 'mixed_probs'", id="infinite-weight"),
        pytest.param(mixed(f"[{HUNDRED}, {POISSON}]", "[0, 0]"), ValueError, "MixedKernel 'mixed_probs'", id="all-zero-weights"),
    ],
)
def test_refused_at_load(config, kernel, error, message):
    with pytest.raises(error, match=re.escape(message)):
        brevanta.Ostrane(config(mixed_nodes(kernel)))


def test_length_message_names_both_lengths(config):
    with pytest.raises(ValueError, match=r"^MixedKernel 'mixed_probs' has 2 weights but 'kernels' has 1 components\b"):
        brevanta.Ostrane(config(mixed_nodes(mixed(f"[{HUNDRED}]", "[1, 1]"))))


@pytest.mark.parametrize(
    "component, error, message",
    [
        pytest.param("{type: linear, sample_domain: [], lower_bound: 0, upper_bound: 1, noise: 1}", RuntimeError, "sample_domain is empty", id="empty-component-domain"),
        pytest.param(
            "{type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 1, terms: [{value: 1, indicators: [{type: equal_to, variable: {0: nosuch}, threshold: 1}]}]}",
            IndexError,
            "unordered_map::at: key not found",
            id="predictor-lookup",
        ),
        pytest.param("{type: poisson, limit: {value: 9, variables: {0: [nosuch]}}}", IndexError, "unordered_map::at: key not found", id="cap-lookup"),
        pytest.param("{type: poisson, limit: , terms: [{value: .nan}]}", ValueError, "not a number", id="poisson-nan-mean"),
        pytest.param("{type: poisson, limit: , terms: [{value: 30}]}", OverflowError, "too large", id="poisson-mean-too-large"),
    ],
)
def test_component_failures_surface_at_the_draw(config, component, error, message):
    simulator = brevanta.Ostrane(config(mixed_nodes(mixed(f"[{component}]"))))
    simulator.run(-1)  # the warm-up picks from the mixed kernel's own domain
    with pytest.raises(error, match=re.escape(message)):
        simulator.run(0)


def test_component_with_empty_domain_draws_its_rule(config):
    # Components are not held to a non-empty domain; it matters only for noise picks.
    component = "{type: linear, sample_domain: [], lower_bound: 4, upper_bound: 4}"
    assert set(draws(config(mixed_nodes(mixed(f"[{component}]"))), 50)) == {4.0}


def test_component_predictors_read_other_nodes(config):
    text = (
        "a:\n  kernel: {type: constant, value: 3}\n  dependencies:\n"
        "m:\n  kernel: " + mixed(
            "[{type: linear, sample_domain: [0], lower_bound: -50, upper_bound: 50, terms: [{value: 2, variables: {0: [a]}}]},"
            " {type: poisson, limit: {value: 10, variables: {1: [a]}}, terms: [{value: 10}]}]",
            "[1, 1]",
        ) + "\n  dependencies: {0: [a]}\n"
    )
    values = [step["m"] for step in brevanta.Ostrane(config(text)).run(500)[WARM_UP:]]
    # The linear rule gives 2 * 3; the Poisson count is capped at 10 - 3.
    assert set(values) == {6.0, 7.0}  # one of them is missing with probability 2^-500
