"""The tools on the seeded engine: what a brevanta-sweep task costs beyond `simulate` alone, and
one brevanta-inject case of a 10,000-node generated model.

    python bench/tools.py [--steps N] [--repeats K] [--inject-nodes N] [--inject-steps N] [--inject-repeats R]

1. In one process, without Dask, K times interleaved (medians shown): `simulate` of the
   100-node benchmark model (bench/models.py) for N main steps, from its text; and what a
   worker does for one sweep task (sweep.run_task): the same simulate, the Arrow table, the
   Parquet file written atomically.
2. One brevanta-inject case, as the command makes it (`--case DIR --steps N --seed S`), in a
   fresh process, timed R times (seeds 0 .. R-1; the median shown): a shift fault on one
   linear node of a calibrated model of brevanta-generate's default family, its trial run, the
   faulted model, the case's run and its folder. The model is generated beforehand, off the
   clock.

Prints each figure with the load average beside it and the targets with PASS or FAIL; exits 1
when a target fails.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import fsspec
from ruamel.yaml import YAML

from brevanta_tools import simulate
from brevanta_tools.data import sweep
from brevanta_tools.cases.generate import ModelFamily, generate
from models import benchmark_model, model_yaml

# The goals.
TASK_FACTOR = 1.2
INJECT_SECONDS = 15.0


def load() -> str:
    return "load " + " ".join(f"{value:.2f}" for value in os.getloadavg())


def timed(action: Callable[[], object]) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def sweep_task(steps: int, repeats: int) -> tuple[str, bool, str]:
    text = model_yaml(benchmark_model()).encode()
    # A task of its own for each repeat, as in a sweep: each writes a new file, never over the last.
    tasks = sweep.make_tasks({"model": text}, repeats, seed=0)
    times: dict[str, list[float]] = {"simulate": [], "task": []}
    with tempfile.TemporaryDirectory(prefix="brevanta-tools-bench-") as scratch:
        fs, root = fsspec.core.url_to_fs(scratch)
        for repeat in range(repeats):
            times["simulate"].append(timed(lambda: simulate(text, steps, seed=repeat)))
            times["task"].append(timed(lambda: sweep.run_task(tasks[repeat], steps, fs, root)))
    median = {name: statistics.median(values) for name, values in times.items()}
    ratio = median["task"] / median["simulate"]
    print(f"  simulate(model100, {steps:,}) from its text: {median['simulate'] * 1e3:.1f} ms  ({load()})")
    print(f"  one sweep task (simulate, table, Parquet file): {median['task'] * 1e3:.1f} ms  "
          f"{ratio:.2f}x simulate  ({load()})")
    return f"a sweep task <= {TASK_FACTOR}x simulate alone", ratio <= TASK_FACTOR, f"{ratio:.2f}x ({load()})"


def inject_case(nodes: int, steps: int, repeats: int) -> tuple[str, bool, str]:
    model = generate(ModelFamily(nodes=nodes), 0)
    sections = YAML(typ="safe").load(model.text)
    root = next(name for name, section in sections.items() if section["kernel"]["type"] == "linear")
    times = []
    with tempfile.TemporaryDirectory(prefix="brevanta-tools-bench-") as scratch:
        config = Path(scratch, "model.yaml")
        config.write_text(model.text, encoding="utf-8")
        for repeat in range(repeats):
            command = [sys.executable, "-m", "brevanta_tools.cases.faults", str(config), "--root", root,
                       "--at", str(steps // 3), "--duration", str(steps // 10), "--kind", "shift", "--size", "2",
                       "--case", str(Path(scratch, f"case-{repeat}")), "--steps", str(steps), "--seed", str(repeat)]
            times.append(timed(lambda: subprocess.run(command, check=True, stdin=subprocess.DEVNULL,
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))
    seconds = statistics.median(times)
    print(f"  brevanta-inject --case, {nodes:,} nodes x {steps:,} steps (fresh process, median of {repeats}): "
          f"{seconds:.1f} s  (each: {', '.join(f'{each:.1f}' for each in times)}; {load()})")
    return (f"one inject case of {nodes:,} nodes x {steps:,} steps <= {INJECT_SECONDS:g} s",
            seconds <= INJECT_SECONDS, f"{seconds:.1f} s ({load()})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=10_000, help="main steps of a sweep task (default 10000)")
    parser.add_argument("--repeats", type=int, default=15, help="measurements of each (default 15)")
    parser.add_argument("--inject-nodes", type=int, default=10_000)
    parser.add_argument("--inject-steps", type=int, default=1000)
    parser.add_argument("--inject-repeats", type=int, default=3, help="inject cases timed, R (default 3)")
    options = parser.parse_args()
    print(f"machine: nproc {os.cpu_count()}, {load()}", flush=True)
    checks = [sweep_task(options.steps, options.repeats),
              inject_case(options.inject_nodes, options.inject_steps, options.inject_repeats)]
    print("\ntargets")
    for target, passed, figure in checks:
        print(f"  {'PASS' if passed else 'FAIL'}  {target:<58} {figure}")
    return 0 if all(passed for _, passed, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
