"""Root-cause cases that the peers' own methods read: how often a case is drawn again to be
visible at its SLI, and how the baseline ranker, BARO and CIRCA score on the cases.

    python bench/rca_peers.py redraws [--cases 100] [--models 5] [--tau 2] [--seed S] [--steps N] [--json FILE]
    python bench/rca_peers.py cases DIR [--single 100] [--multi 30] [--models 5] [--tau 2] [--seed S] [--steps N]
        [--noise LAW]
    PEER-PYTHON bench/rca_peers.py peers DIR
    python bench/rca_peers.py score DIR [--json FILE]

redraws: for each generated structure, --models models of 20 nodes and --cases random cases
over them, each visible at the SLI by TAU sigma (--detectable); the SLI is a single-sink
model's sink, and elsewhere the node with the most ancestors. Reported per structure: the
share of cases drawn again at least once, the mean number of redraws, and the cases skipped
after MAX_REDRAWS.

cases: --single single-root and --multi multi-root cases (2 roots or more) of 20-node
single-sink models, visible at the sink, written to DIR: the case folders (DIR/cases/K, as
brevanta-inject writes them, with the baseline ranker's ranking in rankings/baseline.json),
each model's cases in CIRCA's layout (DIR/circa/MODEL) and DIR/index.json. --noise gives the
linear nodes' noise (brevanta-generate --noise; the family's default when left out): the noise
nodes are hidden, so the baseline ranker and CIRCA read the case's data.csv, the observed nodes,
and CIRCA's graph is the structure's over them.

peers: runs in an environment where fse-baro and circa-clue import (CIRCA's data loader needs
pandas below 3, so a side environment: neither is a dependency of the project): BARO's
robust_scorer on each case's data.csv and inject_time.txt, and CIRCA's RHT-DA (regression-
based hypothesis testing on the true graph, then descendant adjustment with threshold 3, as
CIRCA's RHT-DA getter sets it) through SimDataset.load; each ranking into rankings/. It
imports nothing of brevanta.

score: AC@1, AC@3 and Avg@5 of each method, over the single-root and the multi-root cases,
under every convention of brevanta_tools.scoring.ranking.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

GROUPS = ("single", "multi")
NODES = 20
KINDS = ["shift", "rate", "logit"]
MAX_BATCHES = 3  # batches of random cases drawn for one model's share before it is given up


def _models(structure: str, count: int, seed: int, noise: str | None = None) -> list:
    from brevanta_tools.cases.generate import ModelFamily, generate

    family = ModelFamily(name=structure, structure=structure, nodes=NODES)
    if noise is not None:
        family = ModelFamily(**{**family.__dict__, "noise": noise})
    return [generate(family, seed + number) for number in range(count)]


def _sli(model) -> str:
    """The sink of a single-sink model; elsewhere the node with the most ancestors."""
    if model.sink is not None:
        return model.sink
    parents: dict[str, set[str]] = {}
    for edge in model.graph.edges:
        parents.setdefault(edge.child, set()).add(edge.parent)

    def ancestors(node: str) -> int:
        found, frontier = set(), [node]
        while frontier:
            frontier = [parent for name in frontier for parent in parents.get(name, ()) if parent not in found]
            found.update(frontier)
        return len(found - {node})

    return max(model.graph.nodes, key=ancestors)


def redraws(args: argparse.Namespace) -> dict:
    from brevanta_tools.cases.faults import MAX_REDRAWS, random_cases
    from brevanta_tools.cases.generate import STRUCTURES

    report: dict = {"cases": args.cases, "models": args.models, "tau": args.tau, "steps": args.steps,
                    "max_redraws": MAX_REDRAWS, "structures": {}}
    for structure in STRUCTURES:
        drawn = []
        models = _models(structure, args.models, args.seed)
        for number, model in enumerate(models):
            share = args.cases // len(models) + (number < args.cases % len(models))
            drawn += random_cases(model.text, share, args.seed, kinds=KINDS, sli=_sli(model), detectable=args.tau,
                                  steps=args.steps, source=model.name)
        counts = [case.truth["redraws"] for case in drawn if case is not None]
        report["structures"][structure] = {
            "cases": len(drawn), "redrawn_share": sum(count > 0 for count in counts) / len(drawn),
            "mean_redraws": sum(counts) / len(counts) if counts else None,
            "skipped": sum(case is None for case in drawn)}
        print(structure, report["structures"][structure], file=sys.stderr)
    return report


def cases(args: argparse.Namespace) -> dict:
    import numpy as np
    import pandas as pd

    from brevanta_tools.bench.circa import CircaCase, write_circa
    from brevanta_tools.cases.faults import rank_root_causes, random_cases, write_case
    from brevanta_tools.model.graph import TrueGraph

    out = args.dir
    (out / "cases").mkdir(parents=True)
    index: list[dict] = []
    models = _models("single-sink", args.models, args.seed, args.noise)
    per_model: dict[str, list] = {model.name: [] for model in models}
    wanted = {"single": args.single, "multi": args.multi}
    for group in GROUPS:
        for number, model in enumerate(models):
            share = wanted[group] // len(models) + (number < wanted[group] % len(models))
            found: list = []
            batch = 0
            while len(found) < share and batch < MAX_BATCHES:
                drawn = random_cases(model.text, share, args.seed + 1000 * batch + (group == "multi"), kinds=KINDS,
                                     roots_rate=0.0 if group == "single" else 2.0, detectable=args.tau,
                                     steps=args.steps, source=model.name)
                found += [case for case in drawn
                          if case is not None and (len(case.fault.roots) > 1) == (group == "multi")]
                batch += 1
            for case in found[:share]:
                key = str(len(index))
                folder = write_case(case, out / "cases" / key, steps=args.steps)
                frame = pd.read_csv(folder / "data.csv", index_col="time")
                ranking = rank_root_causes(frame, case.truth["start"])
                (folder / "rankings").mkdir()
                (folder / "rankings" / "baseline.json").write_text(json.dumps(ranking) + "\n", encoding="utf-8")
                per_model[model.name].append(
                    (key, CircaCase(frame.to_numpy(dtype=np.float64), tuple(frame.columns), case.truth["sli"],
                                    tuple(case.fault.roots), int((frame.index < case.truth["start"]).sum()), key)))
                index.append({"case": key, "group": group, "model": model.name, "roots": list(case.fault.roots),
                              "nodes": list(frame.columns), "sli": case.truth["sli"]})
    for model in models:
        written = per_model[model.name]
        seen = [name for name in model.graph.nodes if name not in model.hidden]
        graph = TrueGraph(seen, [edge for edge in model.graph.edges if edge.parent in seen and edge.child in seen])
        write_circa(out / "circa" / model.name, [circa_case for _, circa_case in written], graph)
        for number, (key, _) in enumerate(written):
            next(entry for entry in index if entry["case"] == key)["circa"] = [model.name, number]
    (out / "index.json").write_text(json.dumps(index, indent=1) + "\n", encoding="utf-8")
    return {"cases": len(index), "models": [model.name for model in models], "noise": models[0].family.noise}


def peers(args: argparse.Namespace) -> dict:
    import pandas as pd
    from baro.root_cause_analysis import robust_scorer
    from circa.alg.ci import DAScorer, RHTScorer
    from circa.alg.common import Model
    from circa.experiment.simulation import SimDataset

    out = args.dir
    index = json.loads((out / "index.json").read_text(encoding="utf-8"))
    for entry in index:
        folder = out / "cases" / entry["case"]
        start = int((folder / "inject_time.txt").read_text())
        ranks = robust_scorer(pd.read_csv(folder / "data.csv"), inject_time=start)["ranks"]
        (folder / "rankings" / "baro.json").write_text(json.dumps([str(name) for name in ranks]) + "\n",
                                                       encoding="utf-8")
    datasets = {}
    for entry in index:
        name, number = entry["circa"]
        if name not in datasets:
            datasets[name] = SimDataset.load(str(out / "circa" / name))
        dataset = datasets[name]
        case = dataset.cases[number]
        info = json.loads((out / "circa" / name / "cases" / str(number) / "info.json").read_text(encoding="utf-8"))
        model = Model(graph_factory=dataset.graph_factory, scorers=[RHTScorer(), DAScorer(threshold=3)])
        ranked = model.analyze(data=case.data, current=case.data.detect_time + 60)
        ranking = [info["nodes"][int(node.metric)] for node, _ in ranked]
        (out / "cases" / entry["case"] / "rankings" / "circa.json").write_text(json.dumps(ranking) + "\n",
                                                                               encoding="utf-8")
    return {"cases": len(index)}


def score(args: argparse.Namespace) -> dict:
    from brevanta_tools.scoring.ranking import CONVENTIONS, read_ranking, score_ranking

    out = args.dir
    index = json.loads((out / "index.json").read_text(encoding="utf-8"))
    methods = sorted({path.stem for entry in index for path in (out / "cases" / entry["case"] / "rankings").iterdir()})
    table: dict = {}
    for method in methods:
        for group in GROUPS:
            members = [entry for entry in index if entry["group"] == group
                       and (out / "cases" / entry["case"] / "rankings" / f"{method}.json").exists()]
            if not members:  # cases asks for none of a group with --single 0 or --multi 0
                continue
            rankings = [read_ranking(out / "cases" / entry["case"] / "rankings" / f"{method}.json", entry["nodes"])
                        for entry in members]
            for convention in CONVENTIONS:
                result = score_ranking(rankings, [entry["roots"] for entry in members], convention=convention)
                table[f"{method} {group} {convention}"] = {
                    "cases": len(members), **{key: result[key] for key in ("ac@1", "ac@3", "avg@5")}}
    lines = ["| method | cases | convention | AC@1 | AC@3 | Avg@5 |", "|---|---|---|---|---|---|"]
    for key, row in table.items():
        method, group, convention = key.split()
        lines.append(f"| {method} | {row['cases']} {group}-root | {convention} | {row['ac@1']:.3f} | "
                     f"{row['ac@3']:.3f} | {row['avg@5']:.3f} |")
    print("\n".join(lines), file=sys.stderr)
    return table


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("redraws", "cases", "peers", "score"):
        command = commands.add_parser(name)
        if name != "redraws":
            command.add_argument("dir", type=Path)
        if name in ("redraws", "cases"):
            command.add_argument("--models", type=int, default=5, help="models of 20 nodes (5)")
            command.add_argument("--tau", type=float, default=2.0, help="visible at the SLI by TAU sigma (2)")
            command.add_argument("--seed", type=int, default=28)
            command.add_argument("--steps", type=int, default=500, help="main steps of each case (500)")
        if name == "redraws":
            command.add_argument("--cases", type=int, default=100, help="random cases per structure (100)")
        if name == "cases":
            command.add_argument("--single", type=int, default=100, help="single-root cases (100)")
            command.add_argument("--multi", type=int, default=30, help="multi-root cases (30)")
            command.add_argument("--noise", help="the linear nodes' noise, as brevanta-generate --noise (default: "
                                                 "the family's)")
        if name in ("redraws", "score"):
            command.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()
    began = time.perf_counter()
    report = {"redraws": redraws, "cases": cases, "peers": peers, "score": score}[args.command](args)
    report = {"figures": report, "seconds": round(time.perf_counter() - began, 1), "load_average": os.getloadavg()}
    print(json.dumps(report, indent=2))
    if getattr(args, "json", None):
        args.json.write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
