"""The truth over the observed nodes of models with hidden nodes: how fast it is computed, and
whether tigramite agrees with it.

    python bench/hidden.py [--sizes 20,50,200] [--repeat 3] [--models 100] [--lpcmci 20]
                           [--lpcmci-depth 30] [--lpcmci-seconds 600]
                           [--data-models 20] [--steps 2000] [--parts timing,agreement,oracle,data]

1. Time to compute the DMAG alone, and the latent projection, DMAG and DPAG together
   (brevanta_tools.model.hidden.observed_truth), for models of the generator's default family
   (without calibration, max lag 3) with SIZE observed nodes and 5 % more hidden, tau_max 3:
   the best of --repeat runs. Goal: <= 10 s at 200 nodes.
2. Over --models generated models of 5 to 8 nodes (max lag 1 or 2) with 1 to 3 hidden nodes,
   the share whose DMAG, and whose latent projection, equals tigramite's
   OracleCI(links, observed_vars, graph_is_mag=True/False).get_graph_from_links(tau_max) on every
   entry (goal: 100 %); then the same with tigramite's guessed search depth replaced by 30 steps,
   which tells the models that tigramite's guess cuts short apart from true differences.
3. LPCMCI run with tigramite's oracle test (no data; pc_alpha 0.01) on the first --lpcmci of
   those models, each in a child process stopped after --lpcmci-seconds: the SHD of its graph
   against brevanta's DPAG (brevanta_tools.scoring.mixed_score), and every link that differs. Goal: 0.
   The oracle searches to a depth of --lpcmci-depth steps (0: tigramite's own guess, with
   which some of these runs take more than ten minutes instead of seconds).
4. LPCMCI and PCMCI+, both with ParCorr (alpha 0.01, tau_max the model's largest lag), the
   bench's built-in methods (brevanta_tools.bench.methods.lpcmci, pcmciplus), on --steps main steps
   of --data-models generated models with 1 or 2 hidden confounders (8 nodes, linear kernels,
   max lag 2, calibrated; the data without the hidden columns, as every writer leaves them):
   the median adjacency F1, precision and recall, arrowhead precision and SHD of each against
   the DPAG (brevanta_tools.scoring.mixed_score), and each model's line.

Prints the machine's load averages beside the timings, which depend on them.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from brevanta_tools.bench import methods
from brevanta_tools.data import sweep
from brevanta_tools.cases.generate import FamilyError, ModelFamily, generate
from brevanta_tools.model.graph import TrueGraph, graph_from_text
from brevanta_tools.model.hidden import HiddenError, choose_hidden, dmag, observed_data, observed_truth
from brevanta_tools.model.mixed_graph import MixedGraph
from brevanta_tools.scoring.mixed_score import score_marks

DEEP = 30  # the search depth that replaces tigramite's guess


def load() -> str:
    return "load average " + ", ".join(f"{value:.1f}" for value in os.getloadavg())


def best_of(repeat: int, job: Callable[[], object]) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times)


def timing(sizes: list[int], repeat: int) -> None:
    print("time to compute the truth over the observed nodes (5 % hidden, tau_max 3), best of", repeat)
    for size in sizes:
        hidden_count = max(1, round(size * 0.05))
        model = generate(ModelFamily(nodes=size + hidden_count, max_lag=3, calibrate=False), 1).graph
        hidden = choose_hidden(model, hidden_count, np.random.default_rng(1))
        alone = best_of(repeat, lambda: dmag(model, hidden, 3))
        together = best_of(repeat, lambda: observed_truth(model, hidden, 3))
        links = int((dmag(model, hidden, 3).marks != "").sum())
        print(f"  {size:>4} observed, {hidden_count:>2} hidden: DMAG {alone:6.2f} s, ADMG + DMAG + DPAG "
              f"{together:6.2f} s  ({links} DMAG links; {load()})", flush=True)


def models(count: int) -> list[tuple[TrueGraph, list[str]]]:
    rng = np.random.default_rng(26)
    found: list[tuple[TrueGraph, list[str]]] = []
    seed = 0
    while len(found) < count:
        seed += 1
        family = ModelFamily(nodes=int(rng.integers(5, 9)), max_lag=int(rng.integers(1, 3)), calibrate=False)
        model = generate(family, seed).graph
        try:
            found.append((model, choose_hidden(model, int(rng.integers(1, 4)), rng)))
        except HiddenError:
            continue
    return found


def tigramite_links(model: TrueGraph) -> dict[int, list[Any]]:
    index = {name: i for i, name in enumerate(model.nodes)}
    links: dict[int, list[Any]] = {i: [] for i in range(len(model.nodes))}
    for edge in model.edges:
        links[index[edge.child]].append(((index[edge.parent], -edge.lag), 1.0, None))
    return links


def observed_positions(model: TrueGraph, hidden: list[str]) -> list[int]:
    return [i for i, name in enumerate(model.nodes) if name not in hidden]


def agreement(sample: list[tuple[TrueGraph, list[str]]]) -> None:
    from tigramite.independence_tests.oracle_conditional_independence import OracleCI

    guess = OracleCI._get_maximum_possible_lag
    for label, depth in (("tigramite's own search depth", None), (f"a search depth of {DEEP}", DEEP)):
        if depth is not None:
            OracleCI._get_maximum_possible_lag = lambda self, nodes: depth
        same = {"dmag": 0, "admg": 0}
        differing: list[str] = []
        start = time.perf_counter()
        for number, (model, hidden) in enumerate(sample):
            truth = observed_truth(model, hidden)
            for kind, is_mag in (("dmag", True), ("admg", False)):
                theirs = OracleCI(links=tigramite_links(model), observed_vars=observed_positions(model, hidden),
                                  graph_is_mag=is_mag, tau_max=truth.tau_max).graph
                ours = getattr(truth, kind).marks
                if (theirs == ours).all():
                    same[kind] += 1
                else:
                    differing.append(f"model {number} {kind}: {int((theirs != ours).sum())} entries")
        OracleCI._get_maximum_possible_lag = guess
        print(f"agreement with tigramite's oracle over {len(sample)} models, {label} "
              f"({time.perf_counter() - start:.1f} s):")
        print(f"  DMAG {same['dmag'] / len(sample):.0%} ({same['dmag']}), latent projection "
              f"{same['admg'] / len(sample):.0%} ({same['admg']})" + (f"; differ: {', '.join(differing)}"
                                                                      if differing else ""), flush=True)


def _lpcmci(model: TrueGraph, hidden: list[str], tau_max: int, depth: int, out: multiprocessing.Queue[Any]) -> None:
    import tigramite.data_processing as pp
    from tigramite.independence_tests.oracle_conditional_independence import OracleCI
    from tigramite.lpcmci import LPCMCI

    if depth:
        OracleCI._get_maximum_possible_lag = lambda self, nodes: depth

    observed = observed_positions(model, hidden)
    oracle = OracleCI(links=tigramite_links(model), observed_vars=observed, tau_max=tau_max)
    found = LPCMCI(pp.DataFrame(np.zeros((10, len(observed)))), oracle).run_lpcmci(tau_max=tau_max, pc_alpha=0.01)
    out.put(found["graph"])


def lpcmci(sample: list[tuple[TrueGraph, list[str]]], depth: int, limit: float) -> None:
    print(f"LPCMCI with tigramite's oracle (search depth {depth or 'its own guess'}) against brevanta's DPAG, "
          f"{len(sample)} models:", flush=True)
    shds: list[int] = []
    context = multiprocessing.get_context("spawn")
    for number, (model, hidden) in enumerate(sample):
        truth = observed_truth(model, hidden)
        queue: multiprocessing.Queue[Any] = context.Queue()
        child = context.Process(target=_lpcmci, args=(model, hidden, truth.tau_max, depth, queue))
        start = time.perf_counter()
        child.start()
        try:
            graph = queue.get(timeout=limit)
        except Exception:  # the queue's Empty: the child ran out of time or died
            print(f"  model {number}: no result within {limit:.0f} s", flush=True)
            continue
        finally:
            child.terminate()
            child.join()
        result = score_marks(truth.dpag, MixedGraph(truth.dpag.nodes, graph))
        shds.append(result["shd"])
        differ = [f"{truth.observed[i]}@{lag} {graph[i, j, lag]} vs {truth.dpag.marks[i, j, lag]} {truth.observed[j]}"
                  for i, j, lag in np.argwhere(graph != truth.dpag.marks) if lag > 0 or i < j]
        print(f"  model {number} ({len(truth.observed)} observed, hidden {', '.join(hidden)}, "
              f"tau_max {truth.tau_max}): SHD {result['shd']}{' (' + '; '.join(differ) + ')' if differ else ''}; "
              f"{time.perf_counter() - start:.1f} s", flush=True)
    if shds:
        print(f"  SHD 0 on {shds.count(0)} of {len(shds)} models; median {statistics.median(shds)}, "
              f"largest {max(shds)}")


def data_models(count: int) -> list[tuple[str, tuple[str, ...]]]:
    """Calibrated models with 1 or 2 hidden confounders: their texts and hidden nodes."""
    found: list[tuple[str, tuple[str, ...]]] = []
    seed = 0
    while len(found) < count:
        family = ModelFamily(name="confounded", nodes=8, max_lag=2, kinds=(("linear", 1.0),), hidden=1 + seed % 2)
        try:
            model = generate(family, seed)
        except FamilyError:  # too few confounders in this seed's structure
            seed += 1
            continue
        found.append((model.text, model.hidden))
        seed += 1
    return found


def on_data(count: int, steps: int) -> None:
    print(f"LPCMCI and PCMCI+ (ParCorr, alpha 0.01) on {steps} steps of {count} confounded models, against the "
          "DPAG:", flush=True)
    results: dict[str, list[dict[str, Any]]] = {"lpcmci": [], "pcmciplus": []}
    seconds = dict.fromkeys(results, 0.0)
    for number, (text, hidden) in enumerate(data_models(count)):
        table = observed_data(sweep.simulate(text.encode(), steps), hidden)
        frame = table.to_pandas().set_index("time_step")
        truth = observed_truth(graph_from_text(text), hidden)
        context = methods.RunContext(model=str(number), replicate=0, nodes=tuple(frame.columns),
                                     max_lag=truth.tau_max, seed=number)
        line = []
        for name in results:
            start = time.perf_counter()
            found = getattr(methods, name)(frame, context, tau_max=truth.tau_max, alpha=0.01)
            seconds[name] += time.perf_counter() - start
            result = score_marks(truth.dpag, MixedGraph(truth.dpag.nodes, found["graph"]))
            results[name].append(result)
            line.append(f"{name} F1 {result['adjacency']['f1']:.2f} arrowhead precision "
                        f"{_shown(result['arrowheads']['precision'])} SHD {result['shd']}")
        print(f"  model {number} (hidden {', '.join(hidden)}, {truth.dpag.marks.astype(bool).sum()} DPAG entries): "
              + "; ".join(line), flush=True)
    print("  medians over the models (a null ratio left out):")
    print("  | method | adjacency F1 | adjacency precision | adjacency recall | arrowhead precision | SHD | seconds |")
    print("  |---|---|---|---|---|---|---|")
    for name, found in results.items():
        cells = [_median(found, part, ratio) for part, ratio in (("adjacency", "f1"), ("adjacency", "precision"),
                                                                  ("adjacency", "recall"), ("arrowheads", "precision"))]
        print(f"  | {name} | {' | '.join(cells)} | {statistics.median(result['shd'] for result in found)} "
              f"| {seconds[name]:.0f} |")
    print(f"  ({load()})")


def _median(results: list[dict[str, Any]], part: str, ratio: str) -> str:
    values = [result[part][ratio] for result in results if result[part][ratio] is not None]
    return f"{statistics.median(values):.3f}" if values else "-"


def _shown(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20,50,200", help="observed nodes of the timed models")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--models", type=int, default=100)
    parser.add_argument("--lpcmci", type=int, default=20)
    parser.add_argument("--lpcmci-depth", type=int, default=DEEP)
    parser.add_argument("--lpcmci-seconds", type=float, default=600.0)
    parser.add_argument("--data-models", type=int, default=20)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--parts", default="timing,agreement,oracle,data", help="which of the four to run")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    if "timing" in parts:
        timing([int(size) for size in args.sizes.split(",")], args.repeat)
    sample = models(args.models) if parts & {"agreement", "oracle"} else []
    if "agreement" in parts:
        agreement(sample)
    if "oracle" in parts:
        lpcmci(sample[: args.lpcmci], args.lpcmci_depth, args.lpcmci_seconds)
    if "data" in parts:
        on_data(args.data_models, args.steps)


if __name__ == "__main__":
    main()
