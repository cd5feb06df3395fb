"""The seeded engine, brevanta_tools.simulate: its speed against the peers and the bare C++
loop, per entry at 10,000 nodes against 100, its peak memory against the array it returns,
and two threads against one.

    python bench/engine.py [--core-bench PATH] [--repeats N] [--tigramite-repeats N]
                           [--scale-steps N] [--memory-steps N] [--thread-steps N]

1. simulate(model, 10000) of the 100-node model of bench/models.py (load and draws, 10,006
   rows into a float32 array) against tigramite's structural_causal_process and the numpy
   loop of bench/peers.py, each producing as many rows (medians, interleaved).
2. Per entry, the engine's run against the bare C++ loop of bench/core_bench.cpp, which
   times the two interleaved in one process (and the module's run); beside them the engine's
   draws through Python (Model.simulate, no load).
3. Per entry at 10,000 nodes against 100 nodes: models of brevanta-generate's default family,
   calibrated, about ten million entries each.
4. Peak memory (VmHWM, in a fresh process) of simulate(model, 1,000,000) against the bytes of
   the array it returns.
5. Two threads simulating two 100-node models at once, against the two runs one after the other.
   The two are of one family and one size (generated, seeds 1 and 2), so that each takes about
   as long as the other: with one model twice as slow as the other, two threads could at best
   take the slower one's time, not half of both.

Prints a table and the targets with PASS or FAIL (the load average beside every figure);
exits 1 when a target fails.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import models
import peers
from brevanta_tools import _engine, simulate
from brevanta_tools.cases.generate import ModelFamily, generate
from measure import current_rss, peak_rss

HERE = Path(__file__).resolve().parent
STEPS = 10_000

# The goals.
TIGRAMITE_FACTOR = 25
NUMPY_FACTOR = 7
BARE_LOOP_FACTOR = 1.2
SCALE_FACTOR = 1.3
MEMORY_FACTOR = 1.2
THREADS_FACTOR = 0.6


def load() -> str:
    return "load " + " ".join(f"{value:.2f}" for value in os.getloadavg())


def timed(function, *args) -> float:
    start = time.perf_counter()
    function(*args)
    return time.perf_counter() - start


def draws_only(path: Path, steps: int, seed: int) -> float:
    """Seconds of the engine's draws into a new array, the model loaded beforehand."""
    model = _engine.Model.from_path(str(path))
    states = np.random.SeedSequence(seed).generate_state(624, np.uint32)[np.newaxis]
    return timed(model.simulate, steps, states)


class Report:
    def __init__(self) -> None:
        self.rows: list[tuple[str, str, str]] = []
        self.checks: list[tuple[str, bool, str]] = []

    def row(self, what: str, figure: str, note: str = "") -> None:
        self.rows.append((what, figure, note))
        print(f"  {what}: {figure}  {note}", flush=True)

    def check(self, target: str, passed: bool, figure: str) -> None:
        self.checks.append((target, passed, figure))

    def print(self) -> None:
        print()
        width = max(len(what) for what, _, _ in self.rows)
        for what, figure, note in self.rows:
            print(f"{what:<{width}}  {figure:>14}  {note}")
        print("\ntargets")
        for target, passed, figure in self.checks:
            print(f"  {'PASS' if passed else 'FAIL'}  {target:<58} {figure}")


def peers_and_core(paths: dict[str, Path], options: argparse.Namespace, report: Report) -> None:
    nodes = models.benchmark_model()
    numpy_model = peers.NumpyModel(nodes)
    links = peers.tigramite_links(peers.var1_matrix(nodes))
    rng = np.random.default_rng()
    path = paths["model100"]
    rows = STEPS + _engine.WARM_UP_STEPS
    times: dict[str, list[float]] = {"simulate": [], "draws": [], "numpy": [], "tigramite": []}
    for repeat in range(options.repeats):
        times["simulate"].append(timed(simulate, path, STEPS))
        times["draws"].append(draws_only(path, STEPS, repeat))
        times["numpy"].append(timed(peers.numpy_loop, numpy_model, STEPS, rng))
        if repeat < options.tigramite_repeats:
            times["tigramite"].append(timed(peers.tigramite_scp, links, rows))
    median = {name: statistics.median(values) for name, values in times.items()}
    entries = rows * models.NODES
    report.row("simulate(model100, 10000): load and draws", f"{median['simulate'] * 1e3:.1f} ms",
               f"{entries:,} entries; {load()}")
    report.row("  of which the draws (Model.simulate)", f"{median['draws'] * 1e3:.1f} ms",
               f"{1e9 * median['draws'] / entries:.1f} ns/entry")
    for name, label in [("numpy", "numpy loop, same model"), ("tigramite", "tigramite structural_causal_process")]:
        report.row(label, f"{median[name] * 1e3:.1f} ms", f"simulate {median[name] / median['simulate']:.1f}x faster")
    tigramite = median["tigramite"] / median["simulate"]
    numpy_ratio = median["numpy"] / median["simulate"]
    report.check(f"simulate >= {TIGRAMITE_FACTOR}x faster than tigramite", tigramite >= TIGRAMITE_FACTOR,
                 f"{tigramite:.1f}x ({load()})")
    report.check(f"simulate >= {NUMPY_FACTOR}x faster than the numpy loop", numpy_ratio >= NUMPY_FACTOR,
                 f"{numpy_ratio:.1f}x ({load()})")
    if options.core_bench:
        done = subprocess.run([str(options.core_bench), "time", str(path), str(STEPS - 1), str(options.repeats),
                               "bare"], capture_output=True, text=True, check=True)
        core = json.loads(next(line[7:] for line in done.stdout.splitlines() if line.startswith("RESULT ")))
        per = {name: 1e9 * core[f"{name}_s"] / core["entries"] for name in ("bare", "seeded", "run")}
        per["draws"] = 1e9 * median["draws"] / entries
        report.row("bare C++ loop, same model", f"{per['bare']:.1f} ns/entry", load())
        report.row("engine's run in C++ (core_bench)", f"{per['seeded']:.1f} ns/entry",
                   f"{per['seeded'] / per['bare']:.2f}x the bare loop")
        report.row("module's run in C++ (core_bench)", f"{per['run']:.1f} ns/entry",
                   f"{per['run'] / per['bare']:.2f}x the bare loop")
        report.row("engine's draws through Python (Model.simulate)", f"{per['draws']:.1f} ns/entry",
                   f"{per['draws'] / per['bare']:.2f}x the bare loop, measured apart")
        ratio = per["seeded"] / per["bare"]
        report.check(f"engine's run per entry <= {BARE_LOOP_FACTOR}x the bare C++ loop",
                     ratio <= BARE_LOOP_FACTOR, f"{ratio:.2f}x ({load()})")


def scale(options: argparse.Namespace, report: Report, folder: Path) -> None:
    sizes = (100, 10_000)
    for nodes in sizes:
        (folder / f"generated-{nodes}.yaml").write_text(generate(ModelFamily(nodes=nodes), 0).text)
    # Interleaved, so that load on a shared machine hits both sizes alike.
    times: dict[int, list[float]] = {nodes: [] for nodes in sizes}
    for repeat in range(options.repeats):
        for nodes in sizes:
            times[nodes].append(draws_only(folder / f"generated-{nodes}.yaml", options.scale_steps // nodes, repeat))
    per_entry = {}
    for nodes in sizes:
        steps = options.scale_steps // nodes
        per_entry[nodes] = 1e9 * statistics.median(times[nodes]) / ((steps + _engine.WARM_UP_STEPS) * nodes)
        report.row(f"generated {nodes:,} nodes x {steps:,} steps, draws", f"{per_entry[nodes]:.1f} ns/entry", load())
    ratio = per_entry[10_000] / per_entry[100]
    report.check(f"per entry at 10,000 nodes <= {SCALE_FACTOR}x at 100 nodes", ratio <= SCALE_FACTOR,
                 f"{ratio:.2f}x ({load()})")


def memory_child(path: str, steps: int) -> None:
    """Run in a fresh process: the peak of one simulate() call beyond what the process held."""
    simulate(path, 10, seed=0)  # imports and first-use costs come before the baseline
    before = current_rss()
    run = simulate(path, steps, seed=0)
    print("RESULT " + json.dumps({"before": before, "peak": peak_rss(),
                                  "array": run.values.nbytes + run.warm_up.nbytes + run.time_step.nbytes}))


def memory(paths: dict[str, Path], options: argparse.Namespace, report: Report) -> None:
    done = subprocess.run([sys.executable, __file__, "--memory-child", str(paths["model100"]),
                           str(options.memory_steps)], capture_output=True, text=True, check=True)
    figures = json.loads(next(line[7:] for line in done.stdout.splitlines() if line.startswith("RESULT ")))
    ratio = (figures["peak"] - figures["before"]) / figures["array"]
    report.row(f"simulate(model100, {options.memory_steps:,}): peak beyond the process",
               f"{(figures['peak'] - figures['before']) / 2**20:.0f} MiB",
               f"the arrays hold {figures['array'] / 2**20:.0f} MiB")
    report.check(f"peak memory <= {MEMORY_FACTOR}x the array", ratio <= MEMORY_FACTOR, f"{ratio:.3f}x ({load()})")


def threads(options: argparse.Namespace, report: Report, folder: Path) -> None:
    pair = [folder / "generated-100-a.yaml", folder / "generated-100-b.yaml"]
    for seed, path in enumerate(pair, start=1):
        path.write_text(generate(ModelFamily(nodes=100), seed).text)
    serial_times, threaded_times = [], []
    for repeat in range(options.repeats):
        serial_times.append(timed(lambda: [simulate(path, options.thread_steps, seed=repeat) for path in pair]))
        workers = [threading.Thread(target=simulate, args=(path, options.thread_steps), kwargs={"seed": repeat})
                   for path in pair]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        threaded_times.append(time.perf_counter() - start)
    serial, threaded = statistics.median(serial_times), statistics.median(threaded_times)
    report.row(f"two 100-node models x {options.thread_steps:,} steps, one after the other", f"{serial:.3f} s", load())
    report.row("the same in two threads", f"{threaded:.3f} s", f"{threaded / serial:.2f}x serial")
    report.check(f"two threads <= {THREADS_FACTOR}x serial (2 cores)", threaded / serial <= THREADS_FACTOR,
                 f"{threaded / serial:.2f}x ({load()})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--core-bench", type=Path, help="the brevanta_bench binary (the bare loop is skipped without it)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--tigramite-repeats", type=int, default=3)
    parser.add_argument("--scale-steps", type=int, default=10_000_000, help="entries per model of the scale check")
    parser.add_argument("--memory-steps", type=int, default=1_000_000)
    parser.add_argument("--thread-steps", type=int, default=100_000)
    parser.add_argument("--memory-child", nargs=2, metavar=("MODEL", "STEPS"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.memory_child:
        memory_child(options.memory_child[0], int(options.memory_child[1]))
        return 0

    print(f"machine: nproc {os.cpu_count()}, {load()}; every time is a median of {options.repeats} "
          f"(tigramite {options.tigramite_repeats})", flush=True)
    report = Report()
    with tempfile.TemporaryDirectory(prefix="brevanta-engine-bench-") as scratch:
        folder = Path(scratch)
        paths = models.write_models(folder)
        peers_and_core(paths, options, report)
        scale(options, report, folder)
        memory(paths, options, report)
        threads(options, report, folder)
    report.print()
    return 0 if all(passed for _, passed, _ in report.checks) else 1


if __name__ == "__main__":
    sys.exit(main())
