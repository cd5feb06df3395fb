"""The binomial kernel: successes in `dim` trials with p the logistic of the predictor."""

import math
import re

import pytest

import brevanta
from helpers import COPIES, WARM_UP, assert_share


def binomial_nodes(kernel: str, copies: int = 1) -> str:
    return "x:\n  kernel: {type: constant, value: 2}\n  dependencies:\n" + "".join(
        f"b{i:02}:\n  kernel: {kernel}\n  dependencies: {{0: [x]}}\n" for i in range(copies)
    )


def draws(path: str, steps: int) -> list[float]:
    history = brevanta.Ostrane(path).run(steps)
    return [value for step in history[WARM_UP:] for name, value in step.items() if name != "x"]


# Every statistical check allows 6 standard deviations: a correct build fails
# one with probability about 2e-9, far less than once in a million runs.
@pytest.mark.parametrize(
    "dim, terms, p, steps",
    [
        pytest.param(10, "[]", 0.5, 2500, id="no-terms-half"),
        pytest.param(10, "[{value: 1.0986123}]", 0.75, 2500, id="logit-3-to-1"),
        pytest.param(1, "[{value: -1.0986123}]", 0.25, 2500, id="bernoulli-1-to-3"),
        # The predictor reads the constant parent: -2.1972246 + 0.5 * 2.
        pytest.param(4, "[{intercept: -2.1972246}, {value: 0.5, variables: {0: [x]}}]", 1 / (1 + math.exp(1.1972246)), 2500, id="from-parent"),
        pytest.param(50, "[{value: -3}]", 1 / (1 + math.exp(3)), 2500, id="rare-successes"),
        pytest.param(2147483647, "[]", 0.5, 2500, id="largest-dim"),
    ],
)
def test_logit_link(config, dim, terms, p, steps):
    values = draws(config(binomial_nodes(f"{{type: binomial, dim: {dim}, terms: {terms}}}", COPIES)), steps)
    n = len(values)
    assert all(0 <= v <= dim and v == int(v) for v in values)
    variance = dim * p * (1 - p)
    mean = sum(values) / n
    assert abs(mean - dim * p) <= 6 * math.sqrt(variance / n)
    # The sample variance has a relative standard deviation of sqrt((kurtosis - 1) / n).
    kurtosis = 3 + (1 - 6 * p * (1 - p)) / variance
    sample_variance = sum((v - mean) ** 2 for v in values) / (n - 1)
    assert sample_variance == pytest.approx(variance, rel=6 * math.sqrt((kurtosis - 1) / n))
    assert_share(values, 0.0, (1 - p) ** dim)
    assert_share(values, float(dim), p**dim)


@pytest.mark.parametrize(
    "dim, eta, expected",
    [
        pytest.param(0, "0", 0.0, id="dim-0"),
        pytest.param(0, "20", 0.0, id="dim-0-certain-success"),
        pytest.param(7, "-200", 0.0, id="p-rounds-to-0"),
        pytest.param(7, "-.inf", 0.0, id="minus-infinity"),
        pytest.param(7, "20", 7.0, id="p-rounds-to-1"),
        pytest.param(7, "100", 7.0, id="exp-overflows-to-p-1"),
        pytest.param(7, ".inf", 7.0, id="infinity"),
        pytest.param(2147483647, "-200", 0.0, id="largest-dim-no-success"),
    ],
)
def test_extremes(config, dim, eta, expected):
    assert set(draws(config(binomial_nodes(f"{{type: binomial, dim: {dim}, terms: [{{value: {eta}}}]}}", 3)), 200)) == {expected}


def test_largest_dim_loads_without_allocating(config):
    values = [v for step in brevanta.Ostrane(config(binomial_nodes("{type: binomial, dim: 2147483647}", 3))).run(20) for v in step.values()]
    assert all(0 <= v <= 2**31 and v == int(v) for v in values)


def test_nan_predictor_is_refused_at_the_draw(config):
    simulator = brevanta.Ostrane(config(binomial_nodes("{type: binomial, dim: 5, terms: [{value: .nan}]}")))
    simulator.run(-1)
    with pytest.raises(ValueError):
        simulator.run(0)


def test_noise_share_is_uniform_over_the_counts(config):
    # Half the draws are noise picks from 0 .. 3; the rest are 0 (p rounds to 0).
    values = draws(config(binomial_nodes("{type: binomial, dim: 3, noise: 0.5, terms: [{value: -200}]}", COPIES)), 2500)
    assert_share(values, 0.0, 0.5 + 0.5 / 4)
    for k in (1.0, 2.0, 3.0):
        assert_share(values, k, 0.5 / 4)


@pytest.mark.parametrize("dim", [0, 1, 5])
def test_domain_is_zero_to_dim(config, dim):
    # Every warm-up pick is uniform over 0 .. dim, whatever sample_domain says.
    simulator = brevanta.Ostrane(config(binomial_nodes(f"{{type: binomial, dim: {dim}, sample_domain: [-1, 9]}}", COPIES)))
    for _ in range(30):
        simulator.run(-1)
    values = [v for step in simulator.run(-1) for name, v in step.items() if name != "x"]
    assert set(values) == {float(k) for k in range(dim + 1)}  # a count is missing with probability < 6 * (5/6)^3720
    assert_share(values, float(dim), 1 / (dim + 1))


@pytest.mark.parametrize(
    "kernel, error, message",
    [
        pytest.param("{type: binomial}", RuntimeError, 'invalid node; first invalid key: "dim"', id="no-dim"),
        pytest.param("{type: binomial, dim: }", RuntimeError, "bad conversion", id="dim-without-value"),
        pytest.param("{type: binomial, dim: 2.5}", RuntimeError, "bad conversion", id="dim-not-whole"),
        pytest.param("{type: binomial, dim: ten}", RuntimeError, "bad conversion", id="dim-a-word"),
        pytest.param("{type: binomial, dim: 2147483648}", RuntimeError, "bad conversion", id="dim-beyond-int"),
        pytest.param("{type: binomial, dim: -1}", RuntimeError, "sample_domain is not set for binomial kernel", id="dim-minus-1-empty-domain"),
        pytest.param("{type: binomial, dim: -2}", ValueError, "BinomialKernel 'dim'", id="dim-below-minus-1"),
        pytest.param("{type: binomial, dim: -2147483648}", ValueError, "BinomialKernel 'dim'", id="dim-int-min"),
    ],
)
def test_refused_at_load(config, kernel, error, message):
    with pytest.raises(error, match=re.escape(message)):
        brevanta.Ostrane(config(binomial_nodes(kernel)))
