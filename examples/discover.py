"""Simulates a configuration, runs tigramite's PCMCI+ on the data and scores the links it finds
against the configuration's true graph (what `brevanta-check --graph` prints).

Usage: python examples/discover.py [CONFIG.yaml] [--steps N] [--tau-max L] [--alpha A]

The score is brevanta_tools.scoring.score's orientation under the gcastle convention: a found link is a
directed one (parent -> child at a lag) or, at lag 0, one that PCMCI+ leaves unoriented (o-o) or
marks as conflicting (x-x), which counts as true when the true graph has the link in either
direction. Precision is the share of found links that are true, recall the share of true links
found. Nodes that stay constant over the run carry no information for any test, so they and
their links are left out of the score, as are true links beyond tau_max.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from tigramite import data_processing
from tigramite.independence_tests.parcorr import ParCorr
from tigramite.pcmci import PCMCI

from brevanta_tools import simulate
from brevanta_tools.model.graph import Edge, TrueGraph, read_graph
from brevanta_tools.scoring.score import Link, score, to_estimate

CONVENTION = "gcastle"


def pcmciplus_results(data: np.ndarray, names: list[str], tau_max: int, alpha: float) -> dict[str, np.ndarray]:
    """tigramite's results: the graph of link marks ('-->', 'o-o', ...), shape (nodes, nodes,
    tau_max + 1), with its p-values and test statistics."""
    frame = data_processing.DataFrame(data, var_names=names)
    pcmci = PCMCI(dataframe=frame, cond_ind_test=ParCorr(), verbosity=0)
    return pcmci.run_pcmciplus(tau_min=0, tau_max=tau_max, pc_alpha=alpha)


def verdict(link: Link, true: set[Edge]) -> str:
    if link.mark != "-->":
        both = {Edge(link.parent, link.child, 0), Edge(link.child, link.parent, 0)}
        return "true" if both & true else "not in the true graph"
    if Edge(link.parent, link.child, link.lag) in true:
        return "true"
    return "reversed" if Edge(link.child, link.parent, link.lag) in true else "not in the true graph"


def ratio(value: float | None) -> str:
    return "undefined" if value is None else f"{value:.2f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", type=Path, nargs="?", default=Path(__file__).with_name("alarms.yaml"))
    parser.add_argument("--steps", type=int, default=2000, help="main time steps to simulate (default 2000)")
    parser.add_argument("--tau-max", type=int, help="largest lag to test (default: the true graph's, at least 1)")
    parser.add_argument("--alpha", type=float, default=0.01, help="PCMCI+'s significance level (default 0.01)")
    args = parser.parse_args()

    truth = read_graph(args.config)
    tau_max = args.tau_max if args.tau_max is not None else max([1, *(edge.lag for edge in truth.edges)])
    run = simulate(args.config, args.steps)
    names, frame = run.names, run.to_pandas()
    constant = [name for name in names if frame[name].nunique() == 1]
    kept = [name for name in names if name not in constant]
    scored = TrueGraph(kept, [edge for edge in truth.edges
                              if edge.lag <= tau_max and {edge.parent, edge.child} <= set(kept)])
    true = set(scored.edges)

    print(f"{args.config.name}: {args.steps} steps, PCMCI+ with ParCorr (tau_max {tau_max}, alpha {args.alpha})")
    if constant:
        left_out = [edge for edge in truth.edges if {edge.parent, edge.child} & set(constant)]
        print(f"left out, constant over the run: {', '.join(constant)} ({len(left_out)} true links not scored)")
    results = pcmciplus_results(frame[kept].to_numpy(dtype=np.float64), kept, tau_max, args.alpha)
    estimate = to_estimate(results, scored)
    result = score(scored, estimate, convention=CONVENTION)

    print("found:")
    for link in sorted(estimate.links, key=lambda link: (link.mark != "-->", link.lag, link.child, link.parent)):
        text = f"{link.parent} {link.mark} {link.child} (lag {link.lag})"
        print(f"  {text:40} {verdict(link, true)}")
    recovered = {Edge(link.parent, link.child, link.lag) for link in estimate.links if link.mark == "-->"} | {
        edge for link in estimate.links if link.mark != "-->" for edge in
        (Edge(link.parent, link.child, 0), Edge(link.child, link.parent, 0))}
    for edge in sorted(true - recovered, key=lambda e: (e.lag, e.child, e.parent)):
        print(f"missed: {edge.parent} --> {edge.child} (lag {edge.lag})")

    links = result["orientation"]
    found, hits = links["tp"] + links["fp"], links["tp"]
    print(f"scored under the {CONVENTION} convention: a same-step link left unoriented counts as true on a true "
          "adjacency")
    print(f"precision {ratio(links['precision'])} ({hits} of {found} found links are true)")
    print(f"recall    {ratio(links['recall'])} ({hits} of {hits + links['fn']} true links found)")
    print(f"SHD {result['shd']}, ROC-AUC of the p-values {ratio(result['auroc'])} over "
          f"{result['candidates']['count']} candidate links")


if __name__ == "__main__":
    main()
