"""How long brevanta_tools.scoring.score takes on a large estimate: by default 1,000 nodes at tau 5, a
tigramite-style result with a graph of marks and a p-value for each of the 6 million candidate
links, scored with ROC-AUC and average precision.

Usage: python bench/score.py [--nodes N] [--tau-max L] [--degree D] [--repeat R] [--seed S]

Prints the best and median wall-clock seconds, and the best processor seconds, of R repeats of:
reading the results dict into an estimate (mark checks included), scoring it, and reading the
same results from an .npz file; then the machine's load averages, which the wall-clock figures
depend on (processor time much less so).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

from brevanta_tools.model.graph import Edge, TrueGraph
from brevanta_tools.scoring.score import read_estimate, score, to_estimate


def random_truth(rng: np.random.Generator, nodes: int, tau_max: int, degree: float) -> TrueGraph:
    """About `degree` parents per node, at lags 0..tau_max; same-step parents come earlier in order."""
    names = [f"x{i}" for i in range(nodes)]
    edges: dict[Edge, None] = {}
    for child in range(nodes):
        for _ in range(rng.poisson(degree)):
            lag = int(rng.integers(0, tau_max + 1))
            parent = int(rng.integers(0, child)) if lag == 0 and child > 0 else int(rng.integers(0, nodes))
            if lag > 0 or child > 0:
                edges[Edge(names[parent], names[child], lag)] = None
    return TrueGraph(names, list(edges))


def noisy_results(rng: np.random.Generator, truth: TrueGraph, tau_max: int, alpha: float) -> dict[str, np.ndarray]:
    """p-values small on true links and uniform elsewhere, and the graph of marks they give at alpha."""
    true = truth.to_array(tau_max)
    p_matrix = rng.random(true.shape)
    p_matrix[true] *= 0.02
    same = np.minimum(p_matrix[:, :, 0], p_matrix[:, :, 0].T)   # tigramite's same-step p-values are symmetric
    np.fill_diagonal(same, 1.0)
    p_matrix[:, :, 0] = same
    graph = np.where(p_matrix <= alpha, "-->", "").astype("<U3")
    # Orient each same-step adjacency as the truth has it, or leave it unoriented where the truth has none.
    linked = p_matrix[:, :, 0] <= alpha
    upper = np.triu(linked, 1)
    forward = upper & true[:, :, 0]
    backward = upper & true[:, :, 0].T
    unoriented = upper & ~forward & ~backward
    marks = np.full(linked.shape, "", dtype="<U3")
    marks[forward], marks[forward.T] = "-->", "<--"
    marks[backward], marks[backward.T] = "<--", "-->"
    marks[unoriented] = marks[unoriented.T] = "o-o"
    graph[:, :, 0] = marks
    return {"graph": graph, "p_matrix": p_matrix}


def timed(action: Callable[[], object], repeat: int) -> tuple[list[tuple[float, float]], object]:
    """(wall, processor) seconds of each repeat, and the last value."""
    times, value = [], None
    for _ in range(repeat):
        wall, processor = time.perf_counter(), time.process_time()
        value = action()
        times.append((time.perf_counter() - wall, time.process_time() - processor))
    return times, value


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--tau-max", type=int, default=5)
    parser.add_argument("--degree", type=float, default=3.0, help="mean number of parents per node (default 3)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = np.random.Generator(np.random.PCG64(args.seed))
    truth = random_truth(rng, args.nodes, args.tau_max, args.degree)
    results = noisy_results(rng, truth, args.tau_max, alpha=0.01)
    candidates = args.nodes * args.nodes * args.tau_max + args.nodes * (args.nodes - 1) // 2
    print(f"{args.nodes} nodes, tau_max {args.tau_max}: {len(truth.edges)} true links, {candidates:,} candidates")

    read_times, estimate = timed(lambda: to_estimate(results, truth), args.repeat)
    score_times, result = timed(lambda: score(truth, estimate), args.repeat)  # type: ignore[arg-type]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "results.npz"
        np.savez(path, graph=results["graph"], p_matrix=results["p_matrix"])
        file_times, _ = timed(lambda: read_estimate(path, truth), args.repeat)

    def line(label: str, times: list[tuple[float, float]]) -> str:
        walls = [wall for wall, _ in times]
        return (f"  {label:30} wall best {min(walls):6.3f} s, median {statistics.median(walls):6.3f} s; "
                f"processor best {min(processor for _, processor in times):6.3f} s")

    assert isinstance(result, dict)
    print(f"  AUROC {result['auroc']:.3f}, AP {result['average_precision']:.3f}, SHD {result['shd']}, "
          f"adjacency F1 {result['adjacency']['f1']:.3f}")
    print(line("results dict -> estimate", read_times))
    print(line("score (with AUROC and AP)", score_times))
    print(line(".npz file -> estimate", file_times))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"  peak resident memory {peak:.0f} MiB; load averages {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
          f"on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
