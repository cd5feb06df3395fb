"""The seeded engine draws the module's distributions: its own Poisson, binomial and uniform
draws against their exact laws, and every node of the examples and of 20 generated models
against brevanta.Ostrane.run, marginal and lag-1 autocorrelation alike."""

import math

import numpy as np
import pytest
from scipy import stats

import brevanta
from brevanta_tools import WARM_UP_STEPS, simulate
from brevanta_tools.cases.generate import ModelFamily, generate
from helpers import EXAMPLES

# Every check here fails a correct build less than once in a million runs.
FALSE_ALARM = 1e-6


def f32(x: float) -> float:
    return float(np.float32(x))


def logistic(eta: float) -> float:
    c = f32(math.exp(f32(eta)))
    return f32(c / f32(c + 1))


def binned(probabilities: np.ndarray, least: float) -> list[slice]:
    """Consecutive values merged into bins of at least `least` probability each."""
    bins, start, mass = [], 0, 0.0
    for k, p in enumerate(probabilities):
        mass += p
        if mass >= least:
            bins.append(slice(start, k + 1))
            start, mass = k + 1, 0.0
    if start < len(probabilities):  # what is left joins the last bin
        bins[-1] = slice(bins[-1].start, len(probabilities))
    return bins


def goodness_of_fit(draws: np.ndarray, support: np.ndarray, probabilities: np.ndarray) -> float:
    """The chi-square p-value of integer draws against a law on `support` (consecutive
    integers; the rest of the mass counts in the end bins)."""
    probabilities = probabilities / probabilities.sum()
    bins = binned(probabilities, 50 / len(draws))
    counts = np.bincount(np.clip(draws - support[0], 0, len(support) - 1).astype(np.int64), minlength=len(support))
    observed = [counts[b].sum() for b in bins]
    expected = [probabilities[b].sum() * len(draws) for b in bins]
    return stats.chisquare(observed, expected).pvalue


# Nodes without parents draw independently at every step. (name, kernel, exact law) where the
# law gives the support and its probabilities; the means and probabilities are the
# single-precision values the kernels compute.
def poisson_node(eta: float):
    mean = f32(math.exp(f32(eta)))
    spread = int(10 * math.sqrt(mean) + 20)
    support = np.arange(max(0, int(mean) - spread), int(mean) + spread)
    return f"{{type: poisson, limit: {{value: 0}}, terms: [{{intercept: {eta}}}]}}", support, stats.poisson.pmf(support, mean)


def binomial_node(dim: int, eta: float):
    p = logistic(eta)
    mean, spread = dim * p, int(10 * math.sqrt(dim * p * (1 - p)) + 20)
    support = np.arange(max(0, int(mean) - spread), min(dim, int(mean) + spread) + 1)
    return f"{{type: binomial, dim: {dim}, terms: [{{intercept: {eta}}}]}}", support, stats.binom.pmf(support, dim, p)


LAWS = {
    # Poisson: inversion below a mean of 10, transformed rejection from there.
    "poisson_0_3": poisson_node(-1.2),
    "poisson_2_7": poisson_node(1.0),
    "poisson_9_97": poisson_node(2.2997),
    "poisson_10_2": poisson_node(2.32),
    "poisson_40": poisson_node(3.7),
    "poisson_3000": poisson_node(8.0),
    "poisson_9e6": poisson_node(16.0),  # below 2**24: every count is a float32
    # Binomial: inversion below dim * min(p, 1 - p) = 10, transformed rejection from there,
    # p above 1/2 drawn as dim minus the count of 1 - p.
    "binomial_8": binomial_node(8, -0.5),
    "binomial_30": binomial_node(30, -2.0),
    "binomial_400_high_p": binomial_node(400, 1.1),
    "binomial_1000": binomial_node(1000, -3.0),
    "binomial_100000_small_p": binomial_node(100000, -8.0),
    "binomial_2e9": binomial_node(2_000_000_000, -19.0),
    "binomial_half": binomial_node(60, 0.0),
    # Weighted picks (with noise, a uniform pick) and uniform picks alone.
    "weighted": ("{type: uniform, sample_domain: [0, 1, 2, 3], probs: [1, 0, 2, 5], noise: 0.25}", np.arange(4),
                 0.75 * np.array([1, 0, 2, 5]) / 8 + 0.25 / 4),
    "picks": ("{type: uniform, sample_domain: [0, 1, 2, 3, 4, 5, 6], noise: 1}", np.arange(7), np.full(7, 1 / 7)),
}
LAW_DRAWS = 100_000


def test_the_engine_draws_follow_their_exact_laws():
    text = "".join(f"{name}:\n  kernel: {kernel}\n  dependencies:\n" for name, (kernel, _, _) in LAWS.items())
    run = simulate(text.encode(), LAW_DRAWS, seed=20240612)
    # Bonferroni over the nodes, which draw independently of each other.
    threshold = FALSE_ALARM / len(LAWS)
    pvalues = {}
    for column, (name, (_, support, probabilities)) in enumerate(LAWS.items()):
        draws = run.values[:, column].astype(np.int64)
        pvalues[name] = goodness_of_fit(draws, support, probabilities)
    assert min(pvalues.values()) > threshold, pvalues


# --- the engine against the module ---------------------------------------------------------

# 20 generated models: every structure, several mixes of kinds, binomial counts large enough
# for the transformed rejection, and Poisson means on both sides of 10.
FAMILIES = [
    ModelFamily(structure=structure, nodes=nodes, max_lag=lag, calibrate=False, kinds=kinds,
                binomial_dim=dim, poisson_mean=mean)
    for structure, nodes, lag, kinds, dim, mean in [
        ("erdos-renyi", 8, 2, ModelFamily.kinds, (1, 10), (2.0, 50.0)),
        ("scale-free", 10, 1, ModelFamily.kinds, (1, 10), (2.0, 50.0)),
        ("layered", 9, 3, ModelFamily.kinds, (1, 10), (2.0, 50.0)),
        ("single-sink", 7, 2, ModelFamily.kinds, (1, 10), (2.0, 50.0)),
        ("erdos-renyi", 8, 2, (("poisson", 0.5), ("binomial", 0.5)), (20, 200), (5.0, 30.0)),
    ]
]
GENERATED = [(family, seed) for family in FAMILIES for seed in range(4)]
MODELS = {path.stem: path.read_text() for path in EXAMPLES} | {
    f"{family.structure}-{'-'.join(kind for kind, _ in family.kinds)}-s{seed}": generate(family, seed).text
    for family, seed in GENERATED
}
MAX_NODES = 20  # per model, for the Bonferroni bound
REPLICATES = 300  # independent runs of each model, by each of the two
STEPS = 40  # main steps of each run; the marginal is taken at the last
ALPHA = 0.001


def module_runs(path: str, names: tuple[str, ...]) -> np.ndarray:
    """REPLICATES fresh Ostrane(path).run(STEPS - 1): replicates x main steps x nodes."""
    runs = [brevanta.Ostrane(path).run(STEPS - 1)[WARM_UP_STEPS:] for _ in range(REPLICATES)]
    return np.array([[[row[name] for name in names] for row in history] for history in runs], dtype=np.float32)


def two_sample(a: np.ndarray, b: np.ndarray) -> float:
    """The p-value that two samples come from one law: chi-square on the values when they
    take few, else Kolmogorov-Smirnov. NaN when there is too little to compare."""
    a, b = a[~np.isnan(a)], b[~np.isnan(b)]
    if min(len(a), len(b)) < 20:
        return math.nan
    values, counts = np.unique(np.concatenate([a, b]), return_counts=True)
    if len(values) > 30:
        return float(stats.ks_2samp(a, b).pvalue)
    # Values seen fewer than 10 times in all are pooled, so that no expected count is small.
    common = values[counts >= 10]
    table = np.array([[*(np.sum(sample == value) for value in common), np.sum(~np.isin(sample, common))]
                      for sample in (a, b)])
    table = table[:, table.sum(axis=0) > 0]
    return 1.0 if table.shape[1] < 2 else float(stats.chi2_contingency(table, correction=False).pvalue)


def lag1_autocorrelation(series: np.ndarray) -> np.ndarray:
    """Each replicate's lag-1 autocorrelation over its main steps (NaN for a constant series)."""
    x, y = series[:, :-1], series[:, 1:]
    x, y = x - x.mean(axis=1, keepdims=True), y - y.mean(axis=1, keepdims=True)
    scale = np.sqrt((x * x).sum(axis=1) * (y * y).sum(axis=1))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(scale > 0, (x * y).sum(axis=1) / np.where(scale > 0, scale, 1.0), np.nan)


@pytest.fixture(scope="module")
def pvalues(tmp_path_factory) -> dict[str, dict[str, float]]:
    """Model -> {test: p-value}: each node's marginal at the last main step, and its lag-1
    autocorrelation, over independent runs of the engine and of the module."""
    found: dict[str, dict[str, float]] = {}
    for model, text in MODELS.items():
        path = tmp_path_factory.mktemp("model") / f"{model}.yaml"
        path.write_text(text)
        runs = simulate(path, STEPS, seed=7, replicates=REPLICATES)
        names = runs[0].names
        assert len(names) <= MAX_NODES
        engine = np.stack([run.values for run in runs]).astype(np.float64)
        module = module_runs(str(path), names).astype(np.float64)
        tests = {}
        for column, name in enumerate(names):
            tests[f"{name} marginal"] = two_sample(engine[:, -1, column], module[:, -1, column])
            tests[f"{name} lag-1"] = two_sample(lag1_autocorrelation(engine[:, :, column]),
                                                lag1_autocorrelation(module[:, :, column]))
        found[model] = {test: p for test, p in tests.items() if not math.isnan(p)}
    return found


# The rule for the many tests, each a two-sample test at alpha = 0.001. The tests of one model
# share its runs and are not independent; runs of different models share nothing. Half the
# false-alarm budget goes to each check below.


def test_no_node_of_any_model_disagrees_beyond_bonferroni(pvalues):
    """Any one p-value below half the budget over the number of tests fails (Bonferroni,
    whatever the dependence): a gross difference in any one node."""
    bound = FALSE_ALARM / 2 / (len(MODELS) * 2 * MAX_NODES)
    failing = {model: {test: p for test, p in tests.items() if p < bound} for model, tests in pvalues.items()}
    assert not any(failing.values()), failing


def test_few_models_disagree_at_alpha(pvalues):
    """A model disagrees when one of its tests falls below alpha, which happens with
    probability at most alpha times its number of tests (Bonferroni within it), and
    independently of the other models. The number of disagreeing models exceeds `allowed`
    with probability below half the budget: a small difference in many models."""
    chances = [min(1.0, ALPHA * len(tests)) for tests in pvalues.values()]
    # The distribution of the number of disagreeing models, at those chances.
    distribution = np.zeros(len(chances) + 1)
    distribution[0] = 1.0
    for chance in chances:
        distribution[1:] = distribution[1:] * (1 - chance) + distribution[:-1] * chance
        distribution[0] *= 1 - chance
    at_least = np.cumsum(distribution[::-1])[::-1]  # at_least[j] = P(count >= j)
    allowed = int(np.argmax(at_least < FALSE_ALARM / 2)) - 1
    disagreeing = {model: {test: p for test, p in tests.items() if p < ALPHA}
                   for model, tests in pvalues.items() if min(tests.values(), default=1.0) < ALPHA}
    assert len(pvalues) == len(MODELS) == 23 and allowed < 10
    assert len(disagreeing) <= allowed, disagreeing
