"""The true graph on a coarser grid, on cases checked by hand."""

import numpy as np
import pytest

from brevanta_tools.model.graph import Edge, TrueGraph
from brevanta_tools.model.timescale import aggregated_graph, subsampled_graph

pytestmark = pytest.mark.tools


def graph(*edges, nodes="xyz"):
    return TrueGraph(list(nodes), [Edge(*edge) for edge in edges])


def edges(result):
    return sorted(tuple(edge) for edge in result.edges)


SUBSAMPLED = [
    # (id, fine edges, k, max_lag, coarse edges)
    ("same-step-edges-stay", [("x", "y", 0)], 3, None, [("x", "y", 0)]),
    # y reads x at t - 1, a step that is not observed and that nothing observed drives.
    ("lag-1-without-memory-is-lost", [("x", "y", 1)], 2, None, []),
    # x's memory carries x(t - 2) to x(t - 1), which y reads: Danks and Plis's path of length k.
    ("lag-1-through-memory", [("x", "x", 1), ("x", "y", 1)], 2, None, [("x", "x", 1), ("x", "y", 1)]),
    ("lag-k-is-lag-1", [("x", "y", 2)], 2, None, [("x", "y", 1)]),
    ("lag-between-observed-steps", [("x", "y", 2)], 3, None, []),
    # x(t - 2) -> z(t - 1) -> y(t): through an unobserved z, at any k that hides t - 1.
    ("chain-through-hidden-step", [("x", "z", 1), ("z", "y", 1)], 2, None, [("x", "y", 1)]),
    # ... but not through an observed one: at k = 1 the chain stays a chain.
    ("chain-through-observed-step", [("x", "z", 1), ("z", "y", 1)], 1, None, [("x", "z", 1), ("z", "y", 1)]),
    # The same-step link z -> y acts at observed steps, and at the hidden step t - 1 as part of
    # x(t - 2) -> z(t - 1) -> y(t - 1) -> y(t).
    ("same-step-inside-hidden-step", [("x", "z", 1), ("z", "y", 0), ("y", "y", 1)], 2, None,
     [("x", "y", 1), ("y", "y", 1), ("z", "y", 0)]),
    # z reads itself at lag 2 from odd steps: x drives y over every even number of steps.
    ("hidden-chain-without-end", [("x", "z", 1), ("z", "z", 2), ("z", "y", 1)], 2, 3,
     [("x", "y", 1), ("x", "y", 2), ("x", "y", 3), ("z", "z", 1)]),
    ("max-lag-cuts", [("x", "z", 1), ("z", "z", 2), ("z", "y", 1)], 2, 1, [("x", "y", 1), ("z", "z", 1)]),
]


@pytest.mark.parametrize("fine, factor, max_lag, coarse", [case[1:] for case in SUBSAMPLED],
                         ids=[case[0] for case in SUBSAMPLED])
def test_subsampled_graph(fine, factor, max_lag, coarse):
    result = subsampled_graph(graph(*fine), factor, max_lag)
    assert result.nodes == ["x", "y", "z"]
    assert edges(result) == sorted(coarse)


AGGREGATED = [
    ("same-step", [("x", "y", 0)], 4, [("x", "y", 0)]),
    # A lag below k joins steps of one window and of neighbouring ones.
    ("lag-below-k", [("x", "y", 1)], 2, [("x", "y", 0), ("x", "y", 1)]),
    ("lag-k", [("x", "y", 2)], 2, [("x", "y", 1)]),
    ("lag-between", [("x", "y", 3)], 2, [("x", "y", 1), ("x", "y", 2)]),
    # A node's own memory within a window is no edge; across windows it is.
    ("memory", [("x", "x", 1)], 3, [("x", "x", 1)]),
    # Only edges count, not paths: z's window is held fixed.
    ("no-chain", [("x", "z", 2), ("z", "y", 2)], 2, [("x", "z", 1), ("z", "y", 1)]),
    # Two nodes that read each other read each other at coarse lag 0, both ways.
    ("feedback", [("x", "y", 1), ("y", "x", 1)], 4, [("x", "y", 0), ("x", "y", 1), ("y", "x", 0), ("y", "x", 1)]),
]


@pytest.mark.parametrize("fine, factor, coarse", [case[1:] for case in AGGREGATED], ids=[case[0] for case in AGGREGATED])
def test_aggregated_graph(fine, factor, coarse):
    assert edges(aggregated_graph(graph(*fine), factor)) == sorted(coarse)


def test_factor_one_keeps_the_graph_and_edges_come_in_file_order_of_the_child():
    fine = graph(("y", "z", 1), ("x", "z", 0), ("z", "x", 2), ("x", "x", 1), ("x", "y", 0))
    for coarse in (subsampled_graph(fine, 1), aggregated_graph(fine, 1)):
        assert coarse.edges == [Edge("x", "x", 1), Edge("z", "x", 2), Edge("x", "y", 0), Edge("x", "z", 0),
                                Edge("y", "z", 1)]


def test_subsampling_a_simulated_chain_matches_its_coarse_graph():
    """The rule on data: in x -> y at lag 1 with x's memory, subsampled y(t) depends on x(t - 2)
    and, without x's memory, on nothing observed."""
    rng = np.random.default_rng(0)
    steps = 200_000
    for memory, linked in ((0.9, True), (0.0, False)):
        x = np.zeros(steps)
        noise = rng.standard_normal((steps, 2))
        for t in range(1, steps):
            x[t] = memory * x[t - 1] + noise[t, 0]
        y = np.r_[0.0, x[:-1]] + noise[:, 1]
        fine = graph(("x", "y", 1), *([("x", "x", 1)] if memory else []), nodes="xy")
        coarse = subsampled_graph(fine, 2)
        correlation = np.corrcoef(x[::2][:-1], y[::2][1:])[0, 1]
        # 100,000 pairs put a correlation of 0 within 0.016 (5 sds).
        assert (Edge("x", "y", 1) in coarse.edges) == linked == (abs(correlation) > 0.016)


@pytest.mark.parametrize("call, message", [
    (lambda: subsampled_graph(graph(), 0), "factor 0 is not an integer of 1 or more"),
    (lambda: aggregated_graph(graph(), True), "factor True is not an integer of 1 or more"),
    (lambda: subsampled_graph(graph(), 2, -1), "max_lag -1 is not an integer of 0 or more"),
], ids=["factor-0", "factor-bool", "negative-max-lag"])
def test_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()
