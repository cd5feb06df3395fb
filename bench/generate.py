"""The model generator: its speed, its structures' density, how often calibration succeeds at
once, and whether causal discovery can see the links of the models it makes.

    python bench/generate.py [--sizes 20,100,1000,10000] [--density-seeds 1000]
                             [--health-seeds 100] [--discovery-seeds 20] [--steps 2000]

1. Time to generate and calibrate one model of the default family at each size (goal: a
   10,000-node model within 8 s), with the processor time it took (its health run uses two
   threads; on a busy machine the processor time tells what a quiet one would take).
2. Over --density-seeds seeds of 20-node models without calibration, for each structure, the
   mean number of (parent, lag) pairs per node against --degree (goal: within 5 %; a model has
   round(degree x nodes) edges by construction).
3. The share of seeds that were healthy at the first draw of their parameters: the default
   10-node family, and 50-node models of each structure.
4. PCMCI+ (tigramite, ParCorr, tau_max = the family's max lag) on one run of --steps steps of
   each of --discovery-seeds calibrated models of the default 10-node family: the median
   precision and recall of the lagged links it finds (goal: recall >= 0.7 at precision >= 0.8).
   A link counts as found when PCMCI+ marks it "-->" at a lag of 1 or more; self-lags count.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np

from brevanta_tools import simulate
from brevanta_tools.cases.generate import STRUCTURES, CalibrationError, ModelFamily, generate


def load() -> str:
    return "load average " + ", ".join(f"{value:.1f}" for value in os.getloadavg())


def timing(sizes: list[int]) -> None:
    print("time to generate and calibrate one model (default family):")
    for nodes in sizes:
        start, processor = time.perf_counter(), time.process_time()
        model = generate(ModelFamily(nodes=nodes), 0)
        seconds, processor = time.perf_counter() - start, time.process_time() - processor
        assert model.calibration is not None
        print(f"  {nodes:>6} nodes: {seconds:7.2f} s, processor {processor:7.2f} s  "
              f"(attempt {model.calibration.attempt}, "
              f"{len(model.graph.edges)} edges, {len(model.text) / 1e6:.2f} MB; {load()})", flush=True)


def density(seeds: int) -> None:
    family = ModelFamily(nodes=20, calibrate=False)
    print(f"mean parents per node over {seeds} seeds of 20-node models (--degree {family.degree}):")
    for structure in STRUCTURES:
        counts = [len(generate(ModelFamily(structure=structure, nodes=20, calibrate=False), seed).graph.edges) / 20
                  for seed in range(seeds)]
        mean = statistics.fmean(counts)
        print(f"  {structure:<12} {mean:.3f}  ({(mean / family.degree - 1) * 100:+.1f} % of --degree)", flush=True)


def health(seeds: int) -> None:
    print(f"healthy at the first draw of the parameters, over {seeds} seeds:")
    for family in (ModelFamily(), *(ModelFamily(structure=structure, nodes=50) for structure in STRUCTURES)):
        first = failed = 0
        start = time.perf_counter()
        for seed in range(seeds):
            try:
                calibration = generate(family, seed).calibration
                first += calibration is not None and calibration.attempt == 1
            except CalibrationError:
                failed += 1
        print(f"  {family.structure:<12} {family.nodes:>3} nodes: {first / seeds:6.1%} ({first}); not healthy after "
              f"every draw: {failed}; {time.perf_counter() - start:.1f} s", flush=True)


def links(array: np.ndarray, names: list[str]) -> set[tuple[str, str, int]]:
    return {(names[i], names[j], lag) for i, j, lag in zip(*np.nonzero(array)) if lag >= 1}


def discovery(seeds: int, steps: int) -> None:
    from tigramite import data_processing
    from tigramite.independence_tests.parcorr import ParCorr
    from tigramite.pcmci import PCMCI

    family = ModelFamily()
    precisions, recalls = [], []
    start = time.perf_counter()
    for seed in range(seeds):
        model = generate(family, seed)
        data = simulate(model.text.encode(), steps, seed=seed).values.astype(np.float64)
        pcmci = PCMCI(dataframe=data_processing.DataFrame(data, var_names=model.graph.nodes),
                      cond_ind_test=ParCorr(), verbosity=0)
        result = pcmci.run_pcmciplus(tau_max=family.max_lag, pc_alpha=0.01)
        found = links(result["graph"] == "-->", model.graph.nodes)
        truth = {(edge.parent, edge.child, edge.lag) for edge in model.graph.edges if edge.lag >= 1}
        hits = len(found & truth)
        precisions.append(hits / len(found) if found else 1.0)
        recalls.append(hits / len(truth) if truth else 1.0)
        print(f"  seed {seed:>2}: precision {precisions[-1]:.2f}, recall {recalls[-1]:.2f} "
              f"({hits} of {len(found)} found are true, {len(truth)} true)", flush=True)
    print(f"PCMCI+ (ParCorr, tau_max {family.max_lag}, pc_alpha 0.01, T = {steps}) on {seeds} seeds, lagged links: "
          f"median precision {statistics.median(precisions):.2f}, median recall {statistics.median(recalls):.2f}; "
          f"{time.perf_counter() - start:.0f} s ({load()})", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20,100,1000,10000")
    parser.add_argument("--density-seeds", type=int, default=1000)
    parser.add_argument("--health-seeds", type=int, default=100)
    parser.add_argument("--discovery-seeds", type=int, default=20)
    parser.add_argument("--steps", type=int, default=2000)
    args = parser.parse_args()
    print(f"nproc {os.cpu_count()}, {load()}")
    if args.sizes:
        timing([int(size) for size in args.sizes.split(",")])
    if args.density_seeds:
        density(args.density_seeds)
    if args.health_seeds:
        health(args.health_seeds)
    if args.discovery_seeds:
        discovery(args.discovery_seeds, args.steps)


if __name__ == "__main__":
    main()
