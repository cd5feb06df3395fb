"""What every kernel shares (sample domain, noise, uniform picks) and the constant kernel."""

import math
from collections import Counter

import pytest

import brevanta


def linear(name="n", domain="[5, 7]", extra=""):
    """A linear node whose own rule yields 1 (its intercept) at every main step."""
    return (
        f"{name}:\n  kernel:\n    type: linear\n    sample_domain: {domain}\n    lower_bound: 0\n"
        f"    upper_bound: 10\n    terms: [{{intercept: 1}}]\n{extra}  dependencies:\n"
    )


def main_values(history):
    return [step["n"] for step in history[6:]]


# A predictor that fails whenever it is evaluated: the indicator reads a node
# that does not exist.
FAILING_TERM = "    terms: [{indicators: [{variable: {0: ghost}, type: equal_to, threshold: 0}]}]\n"


@pytest.mark.parametrize("noise", [None, "0", "-0", "-1", "-.inf", ".nan"],
                         ids=["absent", "zero", "minus-zero", "negative", "minus-infinity", "nan"])
def test_noise_off_always_follows_the_kernel(config, noise):
    extra = "" if noise is None else f"    noise: {noise}\n"
    history = brevanta.Ostrane(config(linear(extra=extra))).run(1999)
    assert main_values(history) == [1.0] * 2000


@pytest.mark.parametrize("noise", ["1", "1.5", ".inf"])
def test_noise_one_or_more_only_picks_from_the_domain(config, noise):
    text = linear(extra=f"    noise: {noise}\n").replace("    terms: [{intercept: 1}]\n", FAILING_TERM)
    history = brevanta.Ostrane(config(text)).run(999)
    assert set(main_values(history)) == {5.0, 7.0}  # both show up: P(not) = 2**-999


def test_kernel_rule_is_reached_without_noise(config):
    text = linear().replace("    terms: [{intercept: 1}]\n", FAILING_TERM)
    with pytest.raises(IndexError):
        brevanta.Ostrane(config(text)).run(0)


def test_noise_quarter(config):
    n = 20000
    counts = Counter(main_values(brevanta.Ostrane(config(linear(extra="    noise: 0.25\n"))).run(n - 1)))
    assert set(counts) <= {1.0, 5.0, 7.0}
    picks = counts[5.0] + counts[7.0]
    # picks ~ Binomial(20000, 0.25): sd 61, so 500 is over 8 sd. Given the
    # picks, 7 ~ Binomial(picks, 0.5): sd at most 38, so 300 is over 7.8 sd.
    assert abs(picks - n / 4) < 500
    assert abs(counts[7.0] - picks / 2) < 300


def test_warm_up_picks_uniformly_by_position(config):
    # 1000 nodes over [1, 1, 2], five calls of warm-up only: 30000 picks.
    text = "".join(linear(name=f"n{i:04}", domain="[1, 1, 2]") for i in range(1000))
    text += linear(name="three", domain="[3]")
    sim = brevanta.Ostrane(config(text))
    for _ in range(4):
        sim.run(-1)
    history = sim.run(-1)
    assert len(history) == 30
    assert {step.pop("three") for step in history} == {3.0}
    counts = Counter(value for step in history for value in step.values())
    assert set(counts) == {1.0, 2.0}
    # twos ~ Binomial(30000, 1/3): sd 82, so 700 is over 8.5 sd.
    assert abs(counts[2.0] - 10000) < 700


@pytest.mark.parametrize(
    "lines, error, message",
    [
        ("    sample_domain: [1, x]\n", RuntimeError, "yaml-cpp: error at line 5, column 24: bad conversion"),
        ("    sample_domain: {1: 2}\n", RuntimeError, "yaml-cpp: error at line 5, column 20: bad conversion"),
        ("    sample_domain:\n", RuntimeError, "yaml-cpp: error at line 6, column 3: bad conversion"),
        ("    sample_domain: 3\n", RuntimeError, "yaml-cpp: error at line 5, column 20: bad conversion"),
        ("    noise: ~\n", RuntimeError, "yaml-cpp: error at line 5, column 12: bad conversion"),
        ("    noise: high\n", RuntimeError, "yaml-cpp: error at line 5, column 12: bad conversion"),
        ("    noise: [0]\n", RuntimeError, "yaml-cpp: error at line 5, column 12: bad conversion"),
        # The common keys in order: terms, sample_domain, noise; then the type's own.
        ("    noise: x\n    sample_domain: x\n    terms: [7]\n", RuntimeError,
         'yaml-cpp: error at line 7, column 13: operator[] call on a scalar (key: "intercept")'),
        ("    noise: x\n    sample_domain: x\n", RuntimeError, "yaml-cpp: error at line 6, column 20: bad conversion"),
    ],
    ids=["domain-word", "domain-mapping", "domain-null", "domain-scalar", "noise-null", "noise-word",
         "noise-sequence", "terms-first", "domain-before-noise"],
)
def test_common_key_failures(config, lines, error, message):
    text = "a:\n  kernel:\n    type: constant\n    value: x\n" + lines + "  dependencies:\n"
    with pytest.raises(error) as raised:
        brevanta.Ostrane(config(text))
    assert str(raised.value) == message


def test_empty_domain_of_a_component_fails_its_pick(config):
    # The loader checks top-level kernels only; a component with noise 1 picks
    # from its own, empty domain.
    text = (
        "m:\n  kernel:\n    type: mixed\n    sample_domain: [4]\n    noise: 0\n    mixed_probs: [1]\n"
        "    kernels: [{type: linear, sample_domain: [], lower_bound: 0, upper_bound: 1, noise: 1}]\n"
        "  dependencies:\n"
    )
    sim = brevanta.Ostrane(config(text))
    with pytest.raises(RuntimeError, match="^sample_domain is empty$"):
        sim.run(0)


# The constant kernel.


def constant(value, lines=""):
    return f"c:\n  kernel:\n    type: constant\n    value: {value}\n{lines}  dependencies:\n"


@pytest.mark.parametrize(
    "value, expected",
    [("3", 3.0), ("-2.5e3", -2500.0), ("0.1", 0.10000000149011612), (".inf", math.inf), ("-.Inf", -math.inf)],
)
def test_constant_value_at_every_step(config, value, expected):
    history = brevanta.Ostrane(config(constant(value))).run(5)
    assert history == [{"c": expected}] * 12


def test_constant_nan(config):
    history = brevanta.Ostrane(config(constant(".NaN"))).run(0)
    assert len(history) == 7 and all(math.isnan(step["c"]) for step in history)


@pytest.mark.parametrize(
    "lines",
    [
        "    sample_domain: [1, 2, 3]\n",
        "    sample_domain: [1, 2, 3]\n    noise: 1\n",
        "    sample_domain: []\n",
        FAILING_TERM,
    ],
    ids=["domain-discarded", "noise-one", "empty-domain", "terms-never-evaluated"],
)
def test_constant_ignores_domain_noise_and_terms(config, lines):
    history = brevanta.Ostrane(config(constant(9, lines))).run(49)
    assert history == [{"c": 9.0}] * 56


@pytest.mark.parametrize(
    "value, message",
    [
        (None, 'invalid node; first invalid key: "value"'),
        ("", "yaml-cpp: error at line 5, column 3: bad conversion"),
        ("x", "yaml-cpp: error at line 4, column 12: bad conversion"),
        ("[1]", "yaml-cpp: error at line 4, column 12: bad conversion"),
        ("{1: 2}", "yaml-cpp: error at line 4, column 12: bad conversion"),
    ],
    ids=["absent", "null", "word", "sequence", "mapping"],
)
def test_constant_value_failures(config, value, message):
    text = constant(value) if value is not None else "c:\n  kernel: {type: constant}\n  dependencies:\n"
    with pytest.raises(RuntimeError) as raised:
        brevanta.Ostrane(config(text))
    assert str(raised.value) == message
