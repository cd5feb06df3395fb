"""The sweep's throughput and memory: the same tasks serially, on one Dask worker and on two.

    python bench/sweep.py [--configs C] [--replicates R] [--steps N] [--repeats K]

Every task runs the 100-node benchmark model (bench/models.py) once for N steps and writes
its Parquet file into a temporary directory, as brevanta-sweep does. Three ways:
- serial: the tasks one after another in this process, no Dask at all;
- 1 worker, 2 workers: a LocalCluster of single-threaded worker processes (started before
  the clock starts; its start-up is reported apart).
Each way runs K times, interleaved; the table shows medians. Peak memory is each worker
process's peak resident set (VmHWM) at the end of a sweep, and the worker's resident set
before its first task, for comparison; for the serial way, this process's.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import fsspec
from distributed import Client, LocalCluster

from brevanta_tools.data import sweep

sys.path.insert(0, str(Path(__file__).resolve().parent))
from models import benchmark_model, model_yaml  # noqa: E402

MIB = 1024 * 1024


def memory(field: str = "VmHWM") -> int:
    """This process's peak (VmHWM) or current (VmRSS) resident set, in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(f"{field}:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def serial(tasks: list[sweep.Task], steps: int, out: str) -> dict:
    fs, root = fsspec.core.url_to_fs(out)
    start = time.perf_counter()
    rows = sum(sweep.run_task(task, steps, fs, root) for task in tasks)
    return {"seconds": time.perf_counter() - start, "rows": rows, "start": 0.0,
            "peaks": [memory()], "idle": [memory("VmRSS")]}


def on_cluster(workers: int, tasks: list[sweep.Task], steps: int, out: str) -> dict:
    started = time.perf_counter()
    # As brevanta-sweep starts it: no dashboard, and the scheduler's HTTP server on a free port.
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        start = time.perf_counter() - started
        idle = list(client.run(memory, "VmRSS").values())
        summary = sweep.sweep(client, tasks, steps, out)
        if summary.failures:
            raise RuntimeError(f"{len(summary.failures)} tasks failed: {summary.failures[0][1]}")
        peaks = list(client.run(memory).values())
    return {"seconds": summary.seconds, "rows": summary.rows, "start": start, "peaks": peaks, "idle": idle}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--configs", type=int, default=4, help="configurations (copies of the model; default 4)")
    parser.add_argument("--replicates", type=int, default=4, help="runs per configuration (default 4)")
    parser.add_argument("--steps", type=int, default=9000, help="steps per run (default 9000: under the "
                        "reserved million entries, so the module prints nothing)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each way (default 3)")
    args = parser.parse_args()

    text = model_yaml(benchmark_model()).encode()
    tasks = sweep.make_tasks({f"model{i}": text for i in range(args.configs)}, args.replicates)
    nodes = text.count(b"\n  kernel:")
    ways = {"serial": None, "1 worker": 1, "2 workers": 2}
    results: dict[str, list[dict]] = {way: [] for way in ways}
    with tempfile.TemporaryDirectory(prefix="brevanta-sweep-bench-") as scratch:
        for repeat in range(args.repeats):
            for way, workers in ways.items():
                out = str(Path(scratch, f"{way}-{repeat}"))
                result = serial(tasks, args.steps, out) if workers is None else on_cluster(workers, tasks, args.steps, out)
                result["bytes"] = sum(path.stat().st_size for path in Path(out).iterdir())
                results[way].append(result)
                print(f"  {way}, run {repeat + 1}: {result['seconds']:.2f} s", file=sys.stderr)

    print(f"{len(tasks)} tasks ({args.configs} configurations x {args.replicates} replicates) of {nodes} nodes "
          f"x {args.steps:,} steps; medians of {args.repeats} runs")
    print(f"{'':10} {'seconds':>8} {'rows/s':>9} {'values/s':>11} {'speed-up':>9} {'cluster start':>14} "
          f"{'peak RSS per worker':>20} {'idle RSS':>9} {'Parquet':>9}")
    base = statistics.median(result["seconds"] for result in results["serial"])
    for way, runs in results.items():
        seconds = statistics.median(result["seconds"] for result in runs)
        rows = runs[0]["rows"]
        peak = max(max(result["peaks"]) for result in runs)
        idle = statistics.median(max(result["idle"]) for result in runs)
        start = statistics.median(result["start"] for result in runs)
        # The serial way has no cluster to start and no idle worker.
        start_text, idle_text = ("-", "-") if way == "serial" else (f"{start:.2f} s", f"{idle / MIB:.0f} MiB")
        print(f"{way:10} {seconds:8.2f} {rows / seconds:9,.0f} {rows * nodes / seconds:11,.0f} {base / seconds:8.2f}x "
              f"{start_text:>14} {peak / MIB:16.0f} MiB {idle_text:>9} {runs[0]['bytes'] / MIB:5.1f} MiB")


if __name__ == "__main__":
    main()
