"""The audit of a dataset against its true graph: how much of the causal order marginal
statistics give away, so that a benchmark shows what sorting alone would win.

Sortability is the share of cause-effect pairs whose criterion increases from cause to effect,
a tie counting one half (Reisach, Seiler and Weichwald, "Beware of the simulated DAG! Causal
discovery benchmarks may be easy to game", NeurIPS 2021, arXiv:2102.13647, section 3.1). For time
series, Lohse and Wahl ("Sortability of time series data", TMLR 2025, arXiv:2407.13313) take the
summary graph (i -> j when j reads i at some lag; a node's reads of itself left out) and leave out
the pairs on a common cycle, whose order nothing defines:

    s = sum over admissible (i, j) of increasing(c_i, c_j) / the number of admissible pairs
    admissible: a directed path from i to j in the summary graph, and none from j to i
    increasing(a, b) = 1 if a < b, 1/2 if a = b, 0 if a > b

That is ``definition="lohse-wahl"``, the default. ``definition="reisach"`` is the original
definition: a pair counts once for each length k = 1 .. d - 1 of the directed paths joining it
(d nodes), so a pair joined by paths of several lengths weighs more; it is defined for acyclic
summary graphs only, and refuses the others. A pair whose criterion is undefined at either end
(a column with no values, or, for R^2, a constant one) is left out; with no pair left, the
sortability is None.

The criteria: the variance of each column (Reisach et al. 2021), and its R^2, the share of its
variance explained by a linear regression with intercept on every other column at the same step
(Reisach, Tami, Seiler, Chambaz and Weichwald, "A scale-invariant sorting criterion to find a
causal order in additive noise models", NeurIPS 2023, arXiv:2303.18211), which no rescaling of
the columns changes. Variances use every value a column has; R^2 uses the rows without a missing
value.
"""

from __future__ import annotations

from typing import Literal

import numpy as np

from brevanta_tools.data.axes import column_moments
from brevanta_tools.model.graph import TrueGraph

__all__ = ["DEFINITIONS", "audit", "r2_coefficients", "r2_sortability", "sortability", "var_sortability"]

Definition = Literal["lohse-wahl", "reisach"]
DEFINITIONS: tuple[Definition, ...] = ("lohse-wahl", "reisach")


def sortability(criterion: np.ndarray, truth: TrueGraph, definition: Definition = "lohse-wahl") -> float | None:
    """The sortability of the true graph's nodes by a criterion (see the module's description).

    Parameters
    ----------
    criterion
        One number per node, in the truth's node order; NaN where it is undefined.
    truth
        The true graph.
    definition
        ``lohse-wahl`` (each admissible pair once) or ``reisach`` (each pair once per path length;
        acyclic summary graphs only).

    Returns
    -------
    float or None
        The share in [0, 1], or None when no pair counts.

    Raises
    ------
    ValueError
        For a criterion of another length than the nodes, an unknown definition, or ``reisach``
        on a summary graph with a cycle.
    """
    criterion = np.asarray(criterion, dtype=np.float64)
    if criterion.shape != (len(truth.nodes),):
        raise ValueError(f"the criterion has shape {criterion.shape}, not one number for each of the "
                         f"{len(truth.nodes)} nodes")
    if definition not in DEFINITIONS:
        raise ValueError(f"unknown definition {definition!r}; one of {', '.join(DEFINITIONS)}")
    summary = _summary(truth)
    reach = _reach(summary)
    defined = ~np.isnan(criterion)
    usable = defined[:, None] & defined[None, :]
    # increasing(c_i, c_j) for every ordered pair (i, j): 1, 1/2 or 0.
    rising = (criterion[:, None] < criterion[None, :]) + 0.5 * (criterion[:, None] == criterion[None, :])
    if definition == "lohse-wahl":
        weights = (reach & ~reach.T & usable).astype(np.int64)
    else:
        if reach.diagonal().any():
            cycle = truth.nodes[int(np.flatnonzero(reach.diagonal())[0])]
            raise ValueError(f"the reisach definition needs an acyclic summary graph, but {cycle} is on a cycle; "
                             "use lohse-wahl")
        weights = np.zeros(summary.shape, dtype=np.int64)
        walk = summary.copy()
        for _ in range(len(truth.nodes) - 1):
            weights += walk & usable
            walk = _step(walk, summary)
    total = int(weights.sum())
    return float((weights * rising).sum() / total) if total else None


def var_sortability(values: np.ndarray, truth: TrueGraph, definition: Definition = "lohse-wahl") -> float | None:
    """Sortability by each column's variance; `values` are rows x nodes in the truth's order."""
    _check(values, truth)
    _, spread = column_moments(np.asarray(values))
    return sortability(spread**2, truth, definition)


def r2_sortability(values: np.ndarray, truth: TrueGraph, definition: Definition = "lohse-wahl") -> float | None:
    """Sortability by each column's R^2; `values` are rows x nodes in the truth's order."""
    _check(values, truth)
    return sortability(r2_coefficients(values), truth, definition)


def r2_coefficients(values: np.ndarray) -> np.ndarray:
    """Each column's R^2 regressed with intercept on all other columns, over the rows without
    a missing value; NaN for a constant column, and for all when there are no more such rows
    than columns."""
    rows = np.asarray(values, dtype=np.float64)
    rows = rows[~np.isnan(rows).any(axis=1)]
    count = rows.shape[1]
    result = np.full(count, np.nan)
    if len(rows) <= count:
        return result
    centred = rows - rows.mean(axis=0)
    varying = np.flatnonzero(rows.min(axis=0) < rows.max(axis=0))
    for column in varying:
        others = centred[:, varying[varying != column]]
        target = centred[:, column]
        fitted = others @ np.linalg.lstsq(others, target, rcond=None)[0] if others.shape[1] else 0.0
        result[column] = 1.0 - float(np.sum((target - fitted) ** 2)) / float(np.sum(target**2))
    return result


def audit(values: np.ndarray, truth: TrueGraph) -> dict[str, float | None]:
    """The audit of one dataset: ``var_sortability`` and ``r2_sortability`` (lohse-wahl)."""
    return {"var_sortability": var_sortability(values, truth), "r2_sortability": r2_sortability(values, truth)}


def _check(values: np.ndarray, truth: TrueGraph) -> None:
    shape = np.shape(values)
    if len(shape) != 2 or shape[1] != len(truth.nodes):
        raise ValueError(f"the values have shape {shape}, not rows x the truth's {len(truth.nodes)} nodes")


def _summary(truth: TrueGraph) -> np.ndarray:
    """The summary graph as booleans s[parent, child], without self-links."""
    index = {name: position for position, name in enumerate(truth.nodes)}
    summary = np.zeros((len(truth.nodes), len(truth.nodes)), dtype=bool)
    for parent, child, _ in truth.edges:
        summary[index[parent], index[child]] = parent != child
    return summary


def _step(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    """Pairs (i, j) with some k such that first[i, k] and second[k, j]."""
    return (first.astype(np.int64) @ second.astype(np.int64)) > 0


def _reach(summary: np.ndarray) -> np.ndarray:
    """Pairs joined by a directed path of one edge or more (each round doubles the length covered)."""
    reach = summary.copy()
    while True:
        wider = reach | _step(reach, reach)
        if (wider == reach).all():
            return reach
        reach = wider
