"""Realistic data: how closely each post-simulation axis realises the level asked for, and what
sorting by variance gives away in the default family of generated models.

    python bench/realism.py [--seeds 20] [--steps 2000] [--audit-seeds 100] [--noise LAW[,LAW...]] [--part 1|2]

1. Each axis at 3 levels with --seeds seeds each, on the main steps of one run of --steps steps of
   the default family's model of seed 0; the realised level against the one asked for, with the
   worst seed's relative error (goal: within 5 % for every seed):
   - measurement noise at a share s of each column's sd: the noise share of variance, the added
     noise's variance over the column's (the mean over the columns), against s^2;
   - missing values: the share of values missing, against the rate;
   - aggregation and subsampling by k: the rows before over the rows after, against k;
   - standardisation, which has no level to realise: zscore's largest |mean| and |sd - 1|, and
     minmax's smallest and largest value.
2. The default family, with each linear node's noise of each law of --noise (default: the
   family's own; `picks,gaussian` gives before and after continuous noise): var- and
   R^2-sortability over --audit-seeds seeds (the mean, lohse-wahl definition; var-sortability
   also over the pairs of linear nodes alone and of the other kinds alone), and the
   orientation F1 of regressions along increasing variance against a random order (the mean;
   overall, and at lag 0, the only links whose orientation the order decides). The noise nodes
   are hidden and have one child each, so the truth over the observed nodes is the structure's.

Only the observed nodes count: the data as every writer gives it.

Prints the load average with each part.
"""

from __future__ import annotations

import argparse
import os
import statistics

import numpy as np
from ruamel.yaml import YAML

from brevanta_tools import simulate
from brevanta_tools.data.audit import audit
from brevanta_tools.data.audit import sortability as sortability_of
from brevanta_tools.data.axes import Aggregation, Axis, MeasurementNoise, Missing, Standardisation
from brevanta_tools.bench.baselines import random_sorted, variance_sorted
from brevanta_tools.cases.generate import NOISE_LAWS, CalibrationError, Model, ModelFamily, generate
from brevanta_tools.model.graph import TrueGraph
from brevanta_tools.scoring.score import score

LEVELS: tuple[Axis, ...] = (
    MeasurementNoise(0.1), MeasurementNoise(0.5), MeasurementNoise(1.0),
    Missing("mcar", 0.05), Missing("mcar", 0.1), Missing("mcar", 0.3),
    Missing("blocks", 0.05, 10), Missing("blocks", 0.1, 20), Missing("blocks", 0.2, 50),
    Aggregation("mean", 2), Aggregation("sum", 5), Aggregation("mean", 10),
    Aggregation("subsample", 2), Aggregation("subsample", 5), Aggregation("subsample", 10),
)


def load() -> str:
    return "load average " + ", ".join(f"{value:.1f}" for value in os.getloadavg())


def realised(level: Axis, values: np.ndarray, result: np.ndarray) -> tuple[float, float]:
    """The level asked for and the one realised."""
    if isinstance(level, MeasurementNoise):
        wide = values.astype(np.float64)
        shares = (result - wide).var(axis=0) / wide.var(axis=0)
        return level.share**2, float(shares.mean())
    if isinstance(level, Missing):
        return level.rate, float(np.isnan(result).mean())
    assert isinstance(level, Aggregation)
    return float(level.factor), len(values) / len(result)


def observed(model: Model, values: np.ndarray) -> tuple[np.ndarray, TrueGraph]:
    """The observed columns and the true graph over them, for a model whose hidden nodes are
    noise nodes (no confounder): the graph without them and their edges."""
    keep = [index for index, name in enumerate(model.graph.nodes) if name not in model.hidden]
    names = [model.graph.nodes[index] for index in keep]
    edges = [edge for edge in model.graph.edges if edge.parent not in model.hidden and edge.child not in model.hidden]
    return values[:, keep], TrueGraph(names, edges)


def levels(values: np.ndarray, seeds: int) -> None:
    print(f"realised levels over {seeds} seeds, {values.shape[0]} rows x {values.shape[1]} nodes ({load()}):")
    print(f"  {'axis':<18}{'level':<16}{'asked':>8}{'mean':>10}{'worst error':>13}")
    for level in LEVELS:
        asked = 0.0
        found = []
        for seed in range(seeds):
            asked, value = realised(level, values, level.apply(values, seed))
            found.append(value)
        worst = max(abs(value / asked - 1) for value in found)
        print(f"  {level.name:<18}{level.text():<16}{asked:>8.4g}{statistics.fmean(found):>10.4g}{worst:>12.2%}",
              flush=True)
    zscore = Standardisation("zscore").apply(values).astype(np.float64)
    minmax = Standardisation("minmax").apply(values)
    print(f"  standardisation   zscore: largest |mean| {np.abs(zscore.mean(axis=0)).max():.1e}, largest |sd - 1| "
          f"{np.abs(zscore.std(axis=0) - 1).max():.1e}; minmax: from {minmax.min()} to {minmax.max()}")


def sortability(seeds: int, steps: int, law: str) -> None:
    family = ModelFamily(noise=law)
    found: dict[str, list[float]] = {name: [] for name in ("var", "var linear", "var other kinds", "r2",
                                                           "variance F1", "random F1", "variance F1 lag 0",
                                                           "random F1 lag 0")}
    failed = 0
    for seed in range(seeds):
        try:
            model = generate(family, seed)
        except CalibrationError:
            failed += 1
            continue
        values, truth = observed(model, simulate(model.text.encode(), steps, seed=seed).values)
        shares = audit(values, truth)
        kinds = {str(name): section["kernel"]["type"] for name, section in YAML(typ="safe").load(model.text).items()}
        linear = np.array([kinds[name] == "linear" for name in truth.nodes])
        spread = values.astype(np.float64).var(axis=0)
        for name, share in (("var", shares["var_sortability"]), ("r2", shares["r2_sortability"]),
                            ("var linear", sortability_of(np.where(linear, spread, np.nan), truth)),
                            ("var other kinds", sortability_of(np.where(linear, np.nan, spread), truth))):
            if share is not None:
                found[name].append(share)
        for name, estimate in (("variance", variance_sorted(values, truth.nodes, tau_max=family.max_lag)),
                               ("random", random_sorted(values, truth.nodes, tau_max=family.max_lag, seed=seed))):
            result = score(truth, estimate)
            for suffix, f1 in (("", result["orientation"]["f1"]),
                               (" lag 0", result["per_lag"][0]["orientation"]["f1"])):
                if f1 is not None:
                    found[f"{name} F1{suffix}"].append(f1)
    print(f"default family ({' '.join(family.flags())}), {seeds} seeds ({failed} not healthy), {steps} steps "
          f"({load()}):")
    for name, numbers in found.items():
        print(f"  {name:<18} mean {statistics.fmean(numbers):.3f}  sd {statistics.stdev(numbers):.3f}  "
              f"({len(numbers)} seeds with a value)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--audit-seeds", type=int, default=100)
    parser.add_argument("--noise", default=ModelFamily().noise,
                        help=f"part 2: the laws of the linear nodes' noise, comma-separated, of "
                             f"{', '.join(NOISE_LAWS)}")
    parser.add_argument("--part", type=int, choices=(1, 2), help="run one part only")
    args = parser.parse_args()
    laws = [law.strip() for law in args.noise.split(",")]
    unknown = [law for law in laws if law not in NOISE_LAWS]
    if unknown:
        parser.error(f"--noise: {', '.join(unknown)} not one of {', '.join(NOISE_LAWS)}")
    if args.part != 2:
        model = generate(ModelFamily(), 0)
        levels(observed(model, simulate(model.text.encode(), args.steps, seed=0).values)[0], args.seeds)
    if args.part != 1:
        for law in laws:
            sortability(args.audit_seeds, args.steps, law)


if __name__ == "__main__":
    main()
