"""Baselines that score what a method gets for free, as estimates that brevanta_tools.scoring.score scores.

- sort_and_regress: a causal order, then each node regressed linearly (with intercept) on the
  nodes before it in the order at the same step and on every node, itself included, at lags
  1 .. tau_max; a link wherever the coefficient's t test rejects 0 at `alpha` (two-sided, with
  the normal approximation, which the hundreds of rows of a benchmark's run make close).
  variance_sorted orders by increasing variance: Var-SortnRegress (Reisach, Seiler and Weichwald,
  "Beware of the simulated DAG!", NeurIPS 2021, arXiv:2102.13647), in the time-series form of
  Lohse and Wahl ("Sortability of time series data", arXiv:2407.13313), with the t test in place
  of their Lasso with BIC: it needs nothing beyond numpy, and thresholds as the lagged-correlation
  baseline does. random_sorted orders at random (seeded): what the same regressions orient by
  chance, so that the two together show whether the variances give the order away.
- random_graph: as many links at each lag as the truth has, placed uniformly at random, and a
  random score for every candidate (seeded): what a method scores by guessing the density.

Every function takes the values as rows x nodes, NaN where missing; the regressions use the
rows where none of their values is missing.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

from brevanta_tools.data.axes import column_moments
from brevanta_tools.model.graph import TrueGraph
from brevanta_tools.scoring.score import DIRECTED, Estimate

__all__ = ["random_graph", "random_sorted", "sort_and_regress", "variance_sorted"]


def sort_and_regress(values: np.ndarray, names: Sequence[str], order: Sequence[int], *, tau_max: int,
                     alpha: float = 0.01) -> Estimate:
    """The links that regressions along a causal order find (see the module's description).

    Parameters
    ----------
    values
        Rows x nodes, NaN where missing.
    names
        The nodes' names, one per column.
    order
        The columns in causal order: each one's same-step parents are sought among those before it.
    tau_max
        The largest lag regressed on, 0 or more.
    alpha
        The test's level, in (0, 1).

    Returns
    -------
    Estimate
        Directed links where p < alpha, with every candidate's p-value (1 for those never
        regressed on: same-step links against the order, and constant columns).

    Raises
    ------
    ValueError
        For arguments out of range, or too few rows without a missing value for a regression.
    """
    data = _checked(values, names)
    count = len(names)
    if sorted(int(node) for node in order) != list(range(count)):
        raise ValueError(f"the order {list(order)} is not a permutation of the {count} columns")
    if isinstance(tau_max, bool) or not isinstance(tau_max, int) or not 0 <= tau_max < len(data):
        raise ValueError(f"tau_max {tau_max!r} is not an integer from 0 to the rows less one")
    if not 0 < alpha < 1:
        raise ValueError(f"alpha {alpha!r} is not within (0, 1)")
    # Column lag * count + node holds the node's value `lag` steps before each row's step.
    design = np.concatenate([data[tau_max - lag: len(data) - lag] for lag in range(tau_max + 1)], axis=1)
    design = design[~np.isnan(design).any(axis=1)]
    if not len(design):
        raise ValueError("no row is without a missing value among the values regressed on")
    varying = design.min(axis=0) < design.max(axis=0)
    centred = design - design.mean(axis=0)
    norms = np.sqrt((centred**2).sum(axis=0))
    standard = np.divide(centred, norms, out=np.zeros_like(centred), where=varying)
    gram = standard.T @ standard
    p_values = np.ones((count, count, tau_max + 1))
    for place, child in enumerate(int(node) for node in order):
        candidates = [int(node) for node in order[:place]] + list(range(count, count * (tau_max + 1)))
        columns = [column for column in candidates if varying[column]]
        if not columns or not varying[child]:
            continue
        freedom = len(design) - len(columns) - 1
        if freedom < 1:
            raise ValueError(f"{len(design)} rows without a missing value are too few to regress {names[child]} on "
                             f"{len(columns)} values")
        inverse = np.linalg.pinv(gram[np.ix_(columns, columns)], hermitian=True)
        beta = inverse @ gram[columns, child]
        residual = max(float(gram[child, child] - gram[child, columns] @ beta), 0.0)
        error = np.sqrt(residual / freedom * np.clip(inverse.diagonal(), 0.0, None))
        statistic = np.divide(np.abs(beta), error, out=np.where(beta != 0, np.inf, 0.0), where=error > 0)
        tails = np.array([math.erfc(value / math.sqrt(2.0)) for value in statistic.tolist()])
        lags, parents = np.divmod(np.array(columns), count)
        p_values[parents, child, lags] = tails
    graph = np.where(p_values < alpha, DIRECTED, 0).astype(np.uint8)
    return Estimate(names, graph=graph, scores=1.0 - p_values, p_values=p_values, score_source="p_matrix")


def variance_sorted(values: np.ndarray, names: Sequence[str], *, tau_max: int, alpha: float = 0.01) -> Estimate:
    """sort_and_regress along increasing variance (ties in column order; columns without a value last)."""
    _, spread = column_moments(_checked(values, names))
    order = np.argsort(spread, kind="stable")
    return sort_and_regress(values, names, order.tolist(), tau_max=tau_max, alpha=alpha)


def random_sorted(values: np.ndarray, names: Sequence[str], *, tau_max: int, seed: int | np.random.Generator,
                  alpha: float = 0.01) -> Estimate:
    """sort_and_regress along a uniformly random order."""
    order = np.random.default_rng(seed).permutation(len(names))
    return sort_and_regress(values, names, order.tolist(), tau_max=tau_max, alpha=alpha)


def random_graph(truth: TrueGraph, seed: int | np.random.Generator, tau_max: int | None = None) -> Estimate:
    """A random graph of the truth's density: at lag 0 as many pairs of distinct nodes as the
    truth links, each oriented at random, and at each lag above 0 as many (parent, child) links
    as it has, each candidate equally likely. Every candidate gets a uniform random score, the
    links being the best scored; `tau_max` defaults to the truth's largest lag."""
    largest = max((edge.lag for edge in truth.edges), default=0)
    tau_max = largest if tau_max is None else tau_max
    if isinstance(tau_max, bool) or not isinstance(tau_max, int) or tau_max < largest:
        raise ValueError(f"tau_max {tau_max!r} is not an integer at least the truth's largest lag, {largest}")
    rng = np.random.default_rng(seed)
    count = len(truth.nodes)
    true = truth.to_array(tau_max)
    scores = rng.random((count, count, tau_max + 1))
    upper = np.triu(np.ones((count, count), dtype=bool), 1)
    same = np.where(upper, scores[:, :, 0], scores[:, :, 0].T)
    np.fill_diagonal(same, -np.inf)
    scores[:, :, 0] = same
    graph = np.zeros(scores.shape, dtype=np.uint8)
    pairs = int(np.count_nonzero(upper & (true[:, :, 0] | true[:, :, 0].T)))
    for i, j in _best(np.where(upper, same, -np.inf), pairs):
        forward = rng.random() < 0.5
        graph[(i, j, 0) if forward else (j, i, 0)] = DIRECTED
    for lag in range(1, tau_max + 1):
        for i, j in _best(scores[:, :, lag], int(np.count_nonzero(true[:, :, lag]))):
            graph[i, j, lag] = DIRECTED
    return Estimate(truth.nodes, graph=graph, scores=scores, score_source="random")


def _best(scores: np.ndarray, number: int) -> list[tuple[int, int]]:
    """The (row, column) places of the `number` highest scores."""
    flat = np.argsort(scores, axis=None, kind="stable")[::-1][:number]
    rows, columns = np.unravel_index(flat, scores.shape)
    return list(zip(rows.tolist(), columns.tolist()))


def _checked(values: np.ndarray, names: Sequence[str]) -> np.ndarray:
    data = np.asarray(values, dtype=np.float64)
    if data.ndim != 2 or data.shape[1] != len(names):
        raise ValueError(f"the values have shape {data.shape}, not rows x the {len(names)} names")
    return data
