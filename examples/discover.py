"""Simulates a configuration, runs tigramite's PCMCI+ on the data and scores the links it finds
against the configuration's true graph (what `brevanta-check --graph` prints).

Usage: python examples/discover.py [CONFIG.yaml] [--steps N] [--tau-max L] [--alpha A]

A found link is a directed one (parent -> child at a lag) or, at lag 0, one that PCMCI+
leaves unoriented (o-o) or marks as conflicting (x-x): that counts as true when the true
graph has the link in either direction. Precision is the share of found links that are
true, recall the share of true links found. Nodes that stay constant over the run carry no
information for any test, so they and their links are left out of the score.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from tigramite import data_processing
from tigramite.independence_tests.parcorr import ParCorr
from tigramite.pcmci import PCMCI

import brevanta
from brevanta_tools.data import history_table, node_order
from brevanta_tools.graph import Edge, read_graph

UNORIENTED = ("o-o", "x-x")


def pcmciplus_graph(data: np.ndarray, names: list[str], tau_max: int, alpha: float) -> np.ndarray:
    """tigramite's graph of link marks ('-->', 'o-o', ...), shape (nodes, nodes, tau_max + 1)."""
    frame = data_processing.DataFrame(data, var_names=names)
    pcmci = PCMCI(dataframe=frame, cond_ind_test=ParCorr(), verbosity=0)
    return pcmci.run_pcmciplus(tau_min=0, tau_max=tau_max, pc_alpha=alpha)["graph"]


def found_links(graph: np.ndarray, names: list[str]) -> tuple[set[Edge], set[frozenset[str]]]:
    """The directed links of a graph of marks, and its unoriented lag-0 links as pairs."""
    directed = {Edge(names[i], names[j], int(lag)) for i, j, lag in zip(*np.nonzero(graph == "-->"))}
    unoriented = {
        frozenset((names[i], names[j])) for i, j in zip(*np.nonzero(np.isin(graph[:, :, 0], UNORIENTED))) if i < j
    }
    return directed, unoriented


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", type=Path, nargs="?", default=Path(__file__).with_name("alarms.yaml"))
    parser.add_argument("--steps", type=int, default=2000, help="main time steps to simulate (default 2000)")
    parser.add_argument("--tau-max", type=int, help="largest lag to test (default: the true graph's, at least 1)")
    parser.add_argument("--alpha", type=float, default=0.01, help="PCMCI+'s significance level (default 0.01)")
    args = parser.parse_args()

    truth = read_graph(args.config)
    tau_max = args.tau_max if args.tau_max is not None else max([1, *(edge.lag for edge in truth.edges)])
    names = node_order(args.config.read_text(encoding="utf-8"))
    frame = history_table(brevanta.Ostrane(str(args.config)).run(args.steps), names).to_pandas()
    constant = [name for name in names if frame[name].nunique() == 1]
    kept = [name for name in names if name not in constant]
    true = {edge for edge in truth.edges if edge.lag <= tau_max and {edge.parent, edge.child} <= set(kept)}

    print(f"{args.config.name}: {args.steps} steps, PCMCI+ with ParCorr (tau_max {tau_max}, alpha {args.alpha})")
    if constant:
        left_out = [edge for edge in truth.edges if {edge.parent, edge.child} & set(constant)]
        print(f"left out, constant over the run: {', '.join(constant)} ({len(left_out)} true links not scored)")
    graph = pcmciplus_graph(frame[kept].to_numpy(dtype=np.float64), kept, tau_max, args.alpha)
    directed, unoriented = found_links(graph, kept)

    def verdict(is_true: bool, reverse_is_true: bool) -> str:
        return "true" if is_true else "reversed" if reverse_is_true else "not in the true graph"

    pairs_true = {pair for pair in unoriented if any(frozenset((e.parent, e.child)) == pair and e.lag == 0 for e in true)}
    recovered = {e for e in true if e in directed or (e.lag == 0 and frozenset((e.parent, e.child)) in unoriented)}
    print("found:")
    for edge in sorted(directed, key=lambda e: (e.lag, e.child, e.parent)):
        text = f"{edge.parent} --> {edge.child} (lag {edge.lag})"
        print(f"  {text:40} {verdict(edge in true, Edge(edge.child, edge.parent, edge.lag) in true)}")
    for pair in sorted(unoriented, key=sorted):
        text = "{} o-o {} (lag 0)".format(*sorted(pair))
        print(f"  {text:40} {verdict(pair in pairs_true, False)}")
    for edge in sorted(true - recovered, key=lambda e: (e.lag, e.child, e.parent)):
        print(f"missed: {edge.parent} --> {edge.child} (lag {edge.lag})")

    found = len(directed) + len(unoriented)
    correct = len(directed & true) + len(pairs_true)
    print(f"precision {correct / found if found else 0.0:.2f} ({correct} of {found} found links are true)")
    print(f"recall    {len(recovered) / len(true) if true else 0.0:.2f} ({len(recovered)} of {len(true)} true links found)")


if __name__ == "__main__":
    main()
