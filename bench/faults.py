"""How faithful brevanta-inject's faults are, and how the baseline ranker scores on them.

    python bench/faults.py [--cases N] [--seed S] [--steps N] [--json FILE]

Draws N random cases (1 + Poisson(1) roots each, default ranges of random_faults) over three
models: examples/alarms.yaml and two small models below, a service with a KPI and a chain
with lags. Each case is simulated once, beside an unfaulted run of the same model. Reported:

- accuracy: at each root that no other root of its case feeds, a linear root's measured
  shift (its mean over the fault window less its normal mean, in its sigma) over the shift
  asked, and a Poisson root's measured rate ratio (window mean over normal mean) over the
  factor asked; the median over roots, per model and over all. Roots that read themselves or
  whose count is capped measure more than their own fault, so they are shown apart;
- isolation: every node that is no descendant of a root (constant kernels left out) against
  the same node of the unfaulted run, a two-sample KS test over all main steps at
  alpha = 0.001; the share of such nodes rejected;
- the baseline ranker: N single-root cases calibrated on the KPI of the service and the chain
  (TAU = 3), ranked by rank_root_causes and scored by brevanta_tools.scoring.score.score_ranking
  (AC@1, AC@3).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from ruamel.yaml import YAML
from scipy.stats import ks_2samp
from tqdm import tqdm

from brevanta_tools.cases.faults import (
    CalibrationError, inject, normal_band, random_faults, rank_root_causes, simulate,
)
from brevanta_tools.model.graph import graph_from_text
from brevanta_tools.scoring.score import score_ranking

ROOT = Path(__file__).resolve().parent.parent
ALPHA = 0.001
TAU = 3.0

SERVICE = """\
load:
  kernel: {type: uniform, sample_domain: [1, 2, 3, 4, 5]}
  dependencies:
requests:
  kernel:
    type: poisson
    limit: {}
    terms: [{intercept: 1, value: 0.3, variables: {0: [load]}}]
  dependencies: {0: [load]}
errors:
  kernel:
    type: binomial
    dim: 20
    terms: [{intercept: -2}, {value: 0.1, variables: {0: [requests]}}]
  dependencies: {0: [requests]}
cpu:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: 0
    upper_bound: 40
    terms: [{value: 0.5, variables: {0: [requests]}}, {value: 2, variables: {0: [load]}}]
  dependencies: {0: [requests, load]}
latency:
  kernel:
    type: linear
    sample_domain: [10]
    lower_bound: 0
    upper_bound: 200
    terms: [{intercept: 10, value: 1.5, variables: {0: [cpu]}}, {value: 0.5, variables: {1: [errors]}}]
  dependencies: {0: [cpu], 1: [errors]}
retries:
  kernel:
    type: poisson
    limit: {}
    terms: [{intercept: -1}, {value: 0.1, variables: {0: [errors]}}]
  dependencies: {0: [errors]}
kpi:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: 0
    upper_bound: 500
    terms:
      - {value: 1, variables: {0: [latency]}}
      - {value: 2, variables: {0: [retries]}}
      - {value: 1, variables: {0: [errors]}}
  dependencies: {0: [latency, retries, errors]}
"""

CHAIN = """\
a:
  kernel: {type: uniform, sample_domain: [0, 1, 2, 3, 4, 5]}
  dependencies:
b:
  kernel:
    type: linear
    sample_domain: [1]
    lower_bound: 0
    upper_bound: 10
    terms: [{intercept: 1, value: 0.8, variables: {1: [a]}}]
  dependencies: {1: [a]}
c:
  kernel:
    type: poisson
    limit: {}
    terms: [{intercept: 0.5, value: 0.2, variables: {0: [b]}}]
  dependencies: {0: [b]}
d:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: 0
    upper_bound: 60
    terms: [{value: 2, variables: {2: [c]}}, {value: 1, variables: {0: [a]}}]
  dependencies: {0: [a], 2: [c]}
e:
  kernel:
    type: binomial
    dim: 30
    terms: [{intercept: -3, value: 0.2, variables: {1: [d]}}]
  dependencies: {1: [d]}
f:
  kernel:
    type: poisson
    limit: {}
    terms: [{intercept: 1.5}]
  dependencies:
g:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: 0
    upper_bound: 100
    terms: [{value: 1, variables: {0: [f]}}, {value: 1, variables: {0: [e]}}, {value: 1, variables: {0: [d]}}]
  dependencies: {0: [d, f, e]}
"""


def models() -> dict[str, tuple[str, str | None]]:
    """Each model's text and its KPI (the monitored node of the ranker's cases). The alarms
    example has none that a fault moves 3 sigma reliably: its queue is capped at 12, and
    drained it averages about 1.5 against a lower edge of 1.4."""
    return {
        "alarms": ((ROOT / "examples" / "alarms.yaml").read_text(encoding="utf-8"), None),
        "service": (SERVICE, "kpi"),
        "chain": (CHAIN, "g"),
    }


def descendants(graph, roots) -> set[str]:
    children: dict[str, set[str]] = {}
    for edge in graph.edges:
        children.setdefault(edge.parent, set()).add(edge.child)
    found, frontier = set(roots), list(roots)
    while frontier:
        frontier = [child for name in frontier for child in children.get(name, ()) if child not in found]
        found.update(frontier)
    return found


def measure(text: str, count: int, seed: int, steps: int) -> dict:
    """Accuracy and isolation over `count` random cases of one model."""
    graph = graph_from_text(text)
    kernels = _kernels(text)
    normal = normal_band(text, 2000)
    shifts: dict[str, list[float]] = {"own": [], "self-fed or capped": []}
    rates: dict[str, list[float]] = {"own": [], "self-fed or capped": []}
    tested = rejected = 0
    for fault in tqdm(random_faults(text, count, seed, steps=steps), desc="cases", unit="case", leave=False):
        case = inject(text, fault, steps=steps, normal=normal)
        faulted, clean = simulate(case.text, steps), simulate(text, steps)
        start, end = case.truth["start"], case.truth["last"] + 1
        for root in fault.roots:
            others = [other for other in fault.roots if other != root]
            if others and root in descendants(graph, others) - set(others):
                continue
            truth = case.truth["roots"][root]
            inside = faulted[root].loc[start:end - 1].astype(np.float64).mean()
            group = "self-fed or capped" if _self_fed_or_capped(kernels[root], graph, root) else "own"
            if fault.kind == "shift" and truth["sigma"] > 0:
                asked = truth["size_own"] / truth["sigma"]
                shifts[group].append(((inside - truth["normal_mean"]) / truth["sigma"]) / asked)
            elif fault.kind == "rate" and truth["normal_mean"] > 0:
                rates[group].append((inside / truth["normal_mean"]) / fault.size)
        affected = descendants(graph, fault.roots)
        for name in graph.nodes:
            if name in affected or kernels[name].get("type") == "constant":
                continue
            tested += 1
            rejected += int(ks_2samp(faulted[name], clean[name], method="asymp").pvalue < ALPHA)
    return {"shift_ratio": shifts, "rate_ratio": rates, "ks_tested": tested, "ks_rejected": rejected}


def _kernels(text: str) -> dict[str, dict]:
    document = YAML(typ="safe").load(text) or {}
    return {str(name): (section or {}).get("kernel") or {} for name, section in document.items()}


def _self_fed_or_capped(kernel: dict, graph, root: str) -> bool:
    """Whether the root reads its own earlier values (through any path) or has a Poisson cap."""
    capped = kernel.get("type") == "poisson" and float((kernel.get("limit") or {}).get("value") or 0) > 0
    children = [edge.child for edge in graph.edges if edge.parent == root]
    return capped or root in descendants(graph, children)


def rank(text: str, kpi: str, count: int, seed: int, steps: int) -> tuple[list[list[str]], list[list[str]], int]:
    """Rankings and roots of `count` single-root cases calibrated on the KPI; and how many
    cases failed to move the KPI within the allowed doublings."""
    normal = normal_band(text, 2000)
    rankings, roots, failed = [], [], 0
    drawn = random_faults(text, count, seed, roots_rate=0.0, sli=kpi, detectable=TAU, steps=steps)
    for fault in tqdm(drawn, desc="ranked", unit="case", leave=False):
        try:
            case = inject(text, fault, sli=kpi, detectable=TAU, steps=steps, normal=normal)
        except CalibrationError:
            failed += 1
            continue
        rankings.append(rank_root_causes(simulate(case.text, steps), case.truth["start"]))
        roots.append(list(fault.roots))
    return rankings, roots, failed


def median(values: list[float]) -> float | None:
    return statistics.median(values) if values else None


def _split(total: int, parts: int) -> list[int]:
    return [total // parts + (index < total % parts) for index in range(parts)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=200, help="random cases, and ranked cases (200 each)")
    parser.add_argument("--seed", type=int, default=17)
    parser.add_argument("--steps", type=int, default=1000, help="main steps of each case (1000)")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()
    began = time.perf_counter()
    chosen = models()
    shares = _split(args.cases, len(chosen))
    ranked = iter(_split(args.cases, sum(kpi is not None for _, kpi in chosen.values())))
    report: dict = {"cases": args.cases, "seed": args.seed, "steps": args.steps, "models": {}}
    all_shifts: list[float] = []
    all_rates: list[float] = []
    tested = rejected = 0
    all_rankings: list[list[str]] = []
    all_roots: list[list[str]] = []
    failed = 0
    for (name, (text, kpi)), share in zip(chosen.items(), shares):
        measured = measure(text, share, args.seed, args.steps)
        rankings, roots, missed = rank(text, kpi, next(ranked), args.seed, args.steps) if kpi else ([], [], 0)
        scored = score_ranking(rankings, roots)
        report["models"][name] = {
            "cases": share,
            "shift_ratio_median": {group: median(values) for group, values in measured["shift_ratio"].items()},
            "shift_roots": {group: len(values) for group, values in measured["shift_ratio"].items()},
            "rate_ratio_median": {group: median(values) for group, values in measured["rate_ratio"].items()},
            "rate_roots": {group: len(values) for group, values in measured["rate_ratio"].items()},
            "ks_tested": measured["ks_tested"], "ks_rejected": measured["ks_rejected"],
            "ranked_cases": len(rankings), "calibration_failed": missed,
            "ac@1": scored["ac@1"], "ac@3": scored["ac@3"],
        }
        all_shifts += measured["shift_ratio"]["own"]
        all_rates += measured["rate_ratio"]["own"]
        tested += measured["ks_tested"]
        rejected += measured["ks_rejected"]
        all_rankings += rankings
        all_roots += roots
        failed += missed
    scored = score_ranking(all_rankings, all_roots)
    report["overall"] = {
        "shift_ratio_median": median(all_shifts), "shift_roots": len(all_shifts),
        "rate_ratio_median": median(all_rates), "rate_roots": len(all_rates),
        "ks_tested": tested, "ks_rejected": rejected, "ks_rejected_share": rejected / tested if tested else None,
        "ranked_cases": len(all_rankings), "calibration_failed": failed,
        "ac@1": scored["ac@1"], "ac@3": scored["ac@3"],
    }
    report["seconds"] = round(time.perf_counter() - began, 1)
    report["load_average"] = os.getloadavg()
    print(json.dumps(report, indent=2))
    if args.json:
        args.json.write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
