"""The Poisson kernel: counts with mean e^predictor, capped by `limit`."""

import ctypes
import math
import re

import pytest

import brevanta

WARM_UP = 6
COPIES = 20  # identical independent nodes per configuration, to gather many draws quickly


def f32(x: float) -> float:
    return ctypes.c_float(x).value


def poisson_nodes(kernel: str, copies: int = 1, extra: str = "") -> str:
    """Nodes p00, p01, ... sharing one kernel section, drawn after every node of `extra`."""
    parents = re.findall(r"^(\w+):", extra, flags=re.M)
    row = f"{{0: [{', '.join(parents)}]}}" if parents else ""
    return extra + "".join(f"p{i:02}:\n  kernel: {kernel}\n  dependencies: {row}\n" for i in range(copies))


def constant(name: str, value: str) -> str:
    return f"{name}:\n  kernel: {{type: constant, value: {value}}}\n  dependencies:\n"


def draws(path: str, steps: int) -> list[float]:
    history = brevanta.Ostrane(path).run(steps)
    return [value for step in history[WARM_UP:] for name, value in step.items() if name.startswith("p")]


# Every statistical check allows 6 standard deviations: a correct build fails
# one with probability about 2e-9, far less than once in a million runs.
def assert_share(values, target, p):
    n = len(values)
    count = sum(value == target for value in values)
    assert abs(count - n * p) <= 6 * math.sqrt(n * p * (1 - p)), (target, count, n, p)


def poisson_pmf(k: int, mean: float) -> float:
    return math.exp(-mean + k * math.log(mean) - math.lgamma(k + 1))


@pytest.mark.parametrize(
    "terms, extra, eta",
    [
        pytest.param("[]", "", 0.0, id="no-terms-mean-1"),
        pytest.param("[{value: -2}]", "", -2.0, id="small-mean"),
        pytest.param("[{value: 1.0986123}]", "", 1.0986123, id="mean-3"),
        pytest.param("[{intercept: 0.5, value: 0.5, variables: {0: [x]}}]", constant("x", "2"), 1.5, id="from-parent"),
        pytest.param("[{value: 5.2983174}]", "", 5.2983174, id="mean-200"),
    ],
)
def test_log_link_mean(config, terms, extra, eta):
    mean = f32(math.exp(f32(eta)))
    values = draws(config(poisson_nodes(f"{{type: poisson, limit: , terms: {terms}}}", COPIES, extra)), 2500)
    n = len(values)
    assert all(v >= 0 and v == int(v) for v in values)
    assert abs(sum(values) / n - mean) <= 6 * math.sqrt(mean / n)
    for k in range(3):
        assert_share(values, float(k), poisson_pmf(k, mean))


CONSTANTS = constant("a", "2") + constant("b", "3") + constant("stock", "95") + constant("full", "15")
LATER_NODE = "z:\n  kernel: {type: constant, value: 1}\n  dependencies: {0: [p00]}\n"


@pytest.mark.parametrize(
    "limit, expected",
    [
        # The occupied product starts from 1: a capacity of 10 caps at 9.
        pytest.param("{value: 10}", 9.0, id="capacity-minus-empty-product"),
        pytest.param("{value: 100, variables: {0: [a, b], 1: [a]}}", 88.0, id="capacity-minus-product"),
        pytest.param("{value: 10, variables: {0: [full]}}", -5.0, id="negative-cap"),
        pytest.param("{value: 5.7}", f32(f32(5.7) - 1), id="non-whole-cap"),
        pytest.param("{value: 0.5}", -0.5, id="cap-below-zero"),
        pytest.param("{value: 10, intercept: 50, indicators: [{type: equal_to, variable: {0: nosuch}, threshold: 1}]}", 9.0, id="intercept-and-indicators-unused"),
    ],
)
def test_cap_on_large_counts(config, limit, expected):
    # e^10 is about 22026: every uncapped count is far above the cap.
    path = config(poisson_nodes(f"{{type: poisson, limit: {limit}, terms: [{{value: 10}}]}}", 3, CONSTANTS))
    assert set(draws(path, 200)) == {expected}


@pytest.mark.parametrize(
    "limit",
    [
        pytest.param("", id="null"),
        pytest.param("{}", id="empty-mapping"),
        pytest.param("[]", id="sequence", marks=pytest.mark.loader_tolerates("a limit written as a sequence")),
        pytest.param("{value: 0}", id="zero"),
        pytest.param("{value: -3, variables: {0: [a]}}", id="negative"),
        pytest.param("{value: .nan}", id="nan"),
    ],
)
def test_no_cap(config, limit):
    path = config(poisson_nodes(f"{{type: poisson, limit: {limit}, terms: [{{value: 10}}]}}", 3, CONSTANTS))
    assert min(draws(path, 200)) > 20000  # e^10 is about 22026; 6 sigma is about 890


def test_cap_by_previous_stock(config):
    # Capacity 100 with 95 in stock at the previous step: counts of 5 or less
    # pass, larger ones become 5.
    path = config(poisson_nodes("{type: poisson, limit: {value: 100, variables: {1: [stock]}}, terms: [{value: 1.0986123}]}", COPIES, CONSTANTS))
    values = draws(path, 2500)
    mean = f32(math.exp(f32(1.0986123)))
    assert set(values) == {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}
    assert_share(values, 5.0, 1 - sum(poisson_pmf(k, mean) for k in range(5)))
    assert_share(values, 0.0, poisson_pmf(0, mean))


@pytest.mark.parametrize(
    "limit, size",
    [
        pytest.param("{value: 10}", 11, id="whole-capacity"),
        pytest.param("{value: 5.7}", 6, id="non-whole-capacity"),
        pytest.param("{value: 1}", 2, id="capacity-1"),
        pytest.param("{value: 0.5}", 1, id="capacity-below-1"),
        pytest.param("{value: 0}", 11, id="zero"),
        pytest.param("{value: -3}", 11, id="negative"),
        pytest.param("", 11, id="null"),
        pytest.param("{}", 11, id="empty-mapping"),
    ],
)
def test_domain_from_limit(config, limit, size):
    # With noise 1 every draw is an uncapped uniform pick from 0 .. m-1.
    path = config(poisson_nodes(f"{{type: poisson, limit: {limit}, noise: 1, sample_domain: [-7, 99]}}", COPIES))
    history = brevanta.Ostrane(path).run(2000)
    values = [v for step in history for v in step.values()]
    assert set(values) == {float(k) for k in range(size)}  # a value is missing with probability < 11 * (10/11)^40000
    if size > 1:
        assert_share(values, float(size - 1), 1 / size)


@pytest.mark.parametrize(
    "limit",
    [
        pytest.param("{value: 100, variables: {0: [nosuch]}}", id="unknown-name"),
        pytest.param("{value: 100, variables: {1000: [a]}}", id="before-first-step"),
        pytest.param("{value: 100, variables: {-1: [a]}}", id="later-step"),
        pytest.param("{value: 100, variables: {0: [a, z]}}", id="drawn-later-same-step"),
    ],
)
def test_missing_cap_variable_fails_the_draw(config, limit):
    # The uncapped count is 0 (mean e^-50), yet the cap's lookup fails.
    path = config(poisson_nodes(f"{{type: poisson, limit: {limit}, terms: [{{value: -50}}]}}", 1, constant("a", "2")) + LATER_NODE)
    simulator = brevanta.Ostrane(path)
    with pytest.raises(IndexError, match="unordered_map::at: key not found"):
        simulator.run(0)


@pytest.mark.parametrize(
    "kernel, error, message",
    [
        pytest.param("{type: poisson}", RuntimeError, 'invalid node; first invalid key: "limit"', id="no-limit"),
        pytest.param("{type: poisson, limit: 5}", RuntimeError, 'operator[] call on a scalar (key: "intercept")', id="scalar-limit"),
        pytest.param("{type: poisson, limit: {value: many}}", RuntimeError, "bad conversion", id="limit-value-not-a-number"),
        pytest.param("{type: poisson, limit: {value: 10, variables: {1: stock}}}", RuntimeError, "bad conversion", id="limit-variables-not-a-list"),
        pytest.param("{type: poisson, terms: 3, noise: , limit: 5}", RuntimeError, "bad conversion", id="common-keys-first"),
        # A domain 0 .. m-1 must be indexable by a 32-bit int.
        pytest.param("{type: poisson, limit: {value: 2147483648}}", ValueError, "PoissonKernel 'limit'", id="capacity-2-pow-31"),
        pytest.param("{type: poisson, limit: {value: 1e10}}", ValueError, "PoissonKernel 'limit'", id="capacity-1e10"),
        pytest.param("{type: poisson, limit: {value: .inf}}", ValueError, "PoissonKernel 'limit'", id="capacity-infinite"),
    ],
)
def test_refused_at_load(config, kernel, error, message):
    with pytest.raises(error, match=re.escape(message)):
        brevanta.Ostrane(config(poisson_nodes(kernel)))


def test_largest_capacity_loads_without_allocating(config):
    path = config(poisson_nodes("{type: poisson, limit: {value: 2147483000}, noise: 1}", 3))
    values = [v for step in brevanta.Ostrane(path).run(100) for v in step.values()]
    assert all(0 <= v <= 2147483008 and v == int(v) for v in values)
    assert max(values) > 2**30  # every draw is below 2^30 with probability 2^-321


@pytest.mark.parametrize(
    "eta, error",
    [
        pytest.param(".nan", ValueError, id="nan"),
        pytest.param("22", OverflowError, id="mean-above-int-range"),
        pytest.param("100", OverflowError, id="mean-overflows-float"),
        pytest.param(".inf", OverflowError, id="infinite"),
    ],
)
def test_means_that_cannot_be_drawn(config, eta, error):
    simulator = brevanta.Ostrane(config(poisson_nodes(f"{{type: poisson, limit: {{value: 10}}, terms: [{{value: {eta}}}]}}")))
    simulator.run(-1)
    with pytest.raises(error):
        simulator.run(0)


def test_largest_means_are_drawn(config):
    # e^21 is about 1.3e9: still clear of the int range.
    mean = f32(math.exp(21.0))
    values = draws(config(poisson_nodes("{type: poisson, limit: , terms: [{value: 21}]}", 5)), 200)
    assert all(abs(v - mean) <= 6 * math.sqrt(mean) + 128 for v in values)  # 128: one float ulp at 1.3e9


@pytest.mark.parametrize(
    "eta, limit, expected",
    [
        pytest.param("-200", "", 0.0, id="mean-rounds-to-zero"),
        pytest.param("-.inf", "", 0.0, id="minus-infinity"),
        pytest.param("-200", "{value: 0.5}", -0.5, id="zero-count-still-capped"),
    ],
)
def test_mean_rounding_to_zero(config, eta, limit, expected):
    path = config(poisson_nodes(f"{{type: poisson, limit: {limit}, terms: [{{value: {eta}}}]}}", 3))
    assert set(draws(path, 100)) == {expected}
