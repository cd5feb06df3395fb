"""What one brevanta-sweep task costs beyond the run itself.

    python bench/sweep_task.py [--steps N] [--repeats K]

In one process, without Dask, K times interleaved (medians shown):
- run: Ostrane(path) and run(N) on the 100-node benchmark model (bench/models.py), the
  result list built; the list is freed off the clock;
- task: what a worker does for one task (sweep.run_task): write the configuration to a
  scratch file, load, run, build the table, free the history, write the Parquet file;
- the task's parts, timed apart: building the table, freeing the history, writing the file,
  and reading the names from the configuration, which the client does once per configuration.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import fsspec

import brevanta
from brevanta_tools import sweep
from brevanta_tools.data import history_table, node_order

sys.path.insert(0, str(Path(__file__).resolve().parent))
from models import benchmark_model, model_yaml  # noqa: E402


def timed(action: Callable[[], object]) -> tuple[float, object]:
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=9000, help="steps per run (default 9000)")
    parser.add_argument("--repeats", type=int, default=15, help="measurements of each (default 15)")
    args = parser.parse_args()

    text = model_yaml(benchmark_model()).encode()
    [task] = sweep.make_tasks({"model": text}, 1)
    times: dict[str, list[float]] = {name: [] for name in ("run", "task", "table", "free", "write", "names")}
    with tempfile.TemporaryDirectory(prefix="brevanta-task-bench-") as scratch:
        config = Path(scratch, "model.yaml")
        config.write_bytes(text)
        fs, root = fsspec.core.url_to_fs(scratch)
        names = node_order(text.decode())
        for _ in range(args.repeats):
            seconds, history = timed(lambda: brevanta.Ostrane(str(config)).run(args.steps))
            times["run"].append(seconds)
            seconds, table = timed(lambda: history_table(history, names))
            times["table"].append(seconds)
            start = time.perf_counter()
            del history
            times["free"].append(time.perf_counter() - start)
            times["write"].append(timed(lambda: sweep.write_table(table, f"{root}/part.parquet", fs=fs))[0])
            times["names"].append(timed(lambda: node_order(text.decode()))[0])
            times["task"].append(timed(lambda: sweep.run_task(task, args.steps, fs, root))[0])

    median = {name: statistics.median(values) for name, values in times.items()}
    nodes = len(names)
    print(f"one task: {nodes} nodes x {args.steps:,} steps; medians of {args.repeats}")
    for name, seconds in median.items():
        print(f"  {name:6} {seconds * 1000:7.1f} ms  {seconds / median['run']:5.2f}x run")


if __name__ == "__main__":
    main()
