"""The true graph on a coarser time grid: after keeping every k-th step, or aggregating k steps into one.

Both follow one rule, the interventionist definition of a direct cause (Woodward, "Making Things
Happen", 2003): on the coarse grid, X at coarse lag m is a
parent of Y when setting X's coarse value at step c - m changes Y's coarse value at step c while
every other coarse value is held fixed. Holding a coarse value fixed fixes the fine values it is
made of: the one observed step under subsampling, every step of its window under aggregation.
What is left free is what the coarse data does not show.

- Subsampling by k keeps the fine steps t, t - k, t - 2k, ... Paths through the steps in
  between stay free, so X -> Y at coarse lag m when some directed path of the fine graph takes X
  at fine step t - mk to Y at step t with every intermediate value at an unobserved step. With
  lag-1 edges only this is the graph G^k of Danks and Plis ("Learning causal structure from
  undersampled time series", NIPS 2013 workshop on causality) and of Gong, Zhang, Schoelkopf,
  Tao and Geiger ("Discovering temporal causal relations from subsampled data", ICML 2015):
  X -> Y when a directed path of exactly k edges joins them. Same-step edges stay as they are.
- Aggregating by k (the mean or the sum of each window of k steps; Gong, Zhang, Schoelkopf,
  Glymour and Tao, "Causal discovery from temporally aggregated time series", UAI 2017) fixes
  every fine value but Y's own in window c, so only fine edges X -> Y count: an edge at fine lag l
  joins fine steps in windows floor(l / k) and ceil(l / k) apart, so it gives coarse edges at those
  lags. A node's edge to itself at coarse lag 0 is no edge (its coarse value is what is set).

What the coarse graph does not record: the unobserved steps also act as hidden common causes
(two nodes driven from the same unobserved step are confounded on the coarse grid, a bidirected
edge in G^k), and a TrueGraph holds directed edges only. Under aggregation two nodes that read
each other at lags below k read each other at coarse lag 0 both ways, a same-step cycle.
A chain through unobserved steps can carry an effect over any number of coarse steps (k = 2 and
a node that reads itself at lag 2 from odd steps), so edges beyond `max_lag` are left out.
"""

from __future__ import annotations

import math

from brevanta_tools.model.graph import Edge, TrueGraph

__all__ = ["aggregated_graph", "subsampled_graph"]


def subsampled_graph(graph: TrueGraph, factor: int, max_lag: int | None = None) -> TrueGraph:
    """The true graph of the data that keeps every `factor`-th step (see the module's description).

    Parameters
    ----------
    graph
        The true graph on the fine grid.
    factor
        k, at least 1; 1 gives the graph's own edges.
    max_lag
        The largest coarse lag recorded, 0 or more; default: the fine graph's largest lag divided
        by k, rounded up, which holds every fine edge's own coarse lag.

    Returns
    -------
    TrueGraph
        The same nodes; edges in file order of the child, then by lag and parent.

    Raises
    ------
    ValueError
        For a factor below 1 or a negative max_lag.
    """
    max_lag = _check(graph, factor, max_lag)
    index = {name: position for position, name in enumerate(graph.nodes)}
    children: list[list[tuple[int, int]]] = [[] for _ in graph.nodes]
    for edge in graph.edges:
        children[index[edge.parent]].append((index[edge.child], edge.lag))
    horizon = max_lag * factor
    found: set[tuple[int, int, int]] = set()
    for source in range(len(graph.nodes)):
        # Walks from the source at fine offset 0 on, through (node, offset) values at unobserved
        # offsets only; an observed offset (a multiple of the factor) ends the walk there.
        stack = [(source, 0)]
        seen: set[tuple[int, int]] = set()
        while stack:
            node, offset = stack.pop()
            for child, lag in children[node]:
                at = offset + lag
                if at > horizon:
                    continue
                if at % factor == 0:
                    found.add((source, child, at // factor))
                elif (child, at) not in seen:
                    seen.add((child, at))
                    stack.append((child, at))
    return _graph(graph, found)


def aggregated_graph(graph: TrueGraph, factor: int, max_lag: int | None = None) -> TrueGraph:
    """The true graph of the data that aggregates (mean or sum) each window of `factor` steps
    (see the module's description). Parameters, return value and errors as subsampled_graph."""
    max_lag = _check(graph, factor, max_lag)
    index = {name: position for position, name in enumerate(graph.nodes)}
    found: set[tuple[int, int, int]] = set()
    for parent, child, lag in graph.edges:
        for coarse in {lag // factor, -(-lag // factor)}:
            if coarse <= max_lag and not (parent == child and coarse == 0):
                found.add((index[parent], index[child], coarse))
    return _graph(graph, found)


def _check(graph: TrueGraph, factor: int, max_lag: int | None) -> int:
    if isinstance(factor, bool) or not isinstance(factor, int) or factor < 1:
        raise ValueError(f"factor {factor!r} is not an integer of 1 or more")
    if max_lag is None:
        return math.ceil(max((edge.lag for edge in graph.edges), default=0) / factor)
    if isinstance(max_lag, bool) or not isinstance(max_lag, int) or max_lag < 0:
        raise ValueError(f"max_lag {max_lag!r} is not an integer of 0 or more")
    return max_lag


def _graph(graph: TrueGraph, found: set[tuple[int, int, int]]) -> TrueGraph:
    names = graph.nodes
    edges = [Edge(names[parent], names[child], lag)
             for parent, child, lag in sorted(found, key=lambda edge: (edge[1], edge[2], edge[0]))]
    return TrueGraph(list(names), edges)
