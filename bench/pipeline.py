"""brevanta-bench measured: a plan of generated models run on two Dask workers, and how much of
the wall time went to the methods rather than to the pipeline.

    python bench/pipeline.py --out DIR [--models 100] [--nodes 20] [--steps 2000] [--replicates 2]
                             [--where local|scheduler] [--workers 2]

`local` runs on a LocalCluster of single-threaded workers; `scheduler` starts a `dask scheduler`
and `dask worker` processes (one thread each) and stops them at the end. Prints the wall time,
the time in methods (the sum of the calls' own wall times), the share of the workers' time that
went to methods, the peak memory of each worker process, its method server and the method calls, and the
table of mean scores.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pandas as pd

from brevanta_tools.bench import runner as bench, report as bench_report
from brevanta_tools.cluster import dask_client
from brevanta_tools.bench.isolate import peak_memory, server_peak_memory
from brevanta_tools.bench.plan import read_plan

PLAN = """\
models:
  - family: {{name: scale, nodes: {nodes}, max_lag: 2}}
    seeds: {{start: 0, count: {models}}}
data: {{steps: {steps}, replicates: {replicates}}}
methods:
  - {{name: pcmciplus, params: {{tau_max: 2, alpha: 0.01}}, timeout: 3600}}
  - {{name: lagged-correlation, params: {{tau_max: 2, alpha: 0.01}}, timeout: 600}}
scoring: {{convention: tigramite, alpha: 0.05}}
"""


def worker_peaks() -> tuple[int | None, int | None]:
    """The peak resident sets of the calling worker process and of its method server, in bytes
    (the method calls' own are in the scores)."""
    return peak_memory(), server_peak_memory()


def start_scheduler(workers: int, folder: Path) -> tuple[str, list[subprocess.Popen]]:
    bin_dir = Path(sys.executable).parent
    env = {**os.environ, "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1"}
    processes = [subprocess.Popen(
        [str(bin_dir / "dask"), "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
         "--scheduler-file", str(folder / "scheduler.json")], env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)]
    deadline = time.monotonic() + 60
    while not (folder / "scheduler.json").exists():
        if time.monotonic() > deadline:
            raise RuntimeError("the scheduler did not start within 60 s")
        time.sleep(0.2)
    time.sleep(0.5)
    address = json.loads((folder / "scheduler.json").read_text())["address"]
    for number in range(workers):
        processes.append(subprocess.Popen(
            [str(bin_dir / "dask"), "worker", address, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard",
             "--name", f"worker{number}", "--local-directory", str(folder)], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
    return address, processes


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--models", type=int, default=100)
    parser.add_argument("--nodes", type=int, default=20)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--replicates", type=int, default=2)
    parser.add_argument("--where", choices=("local", "scheduler"), default="local")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    plan_path = args.out / "plan.yaml"
    plan_path.write_text(PLAN.format(nodes=args.nodes, models=args.models, steps=args.steps,
                                     replicates=args.replicates))
    plan = read_plan(plan_path)
    processes: list[subprocess.Popen] = []
    with tempfile.TemporaryDirectory(prefix="brevanta-pipeline-") as scratch:
        try:
            address = None
            if args.where == "scheduler":
                address, processes = start_scheduler(args.workers, Path(scratch))
            with dask_client(address, args.workers) as client:
                client.wait_for_workers(args.workers, timeout=120)
                start = time.perf_counter()
                summary = bench.run_plan(plan, args.out / "results", client)
                wall = time.perf_counter() - start
                peaks = client.run(worker_peaks)
        finally:
            for process in processes:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=30)
    frame = pd.read_parquet(args.out / "results" / "scores.parquet")
    share = summary.method_seconds / (args.workers * wall)
    print(f"{args.models} models x {args.replicates} replicates x {args.steps} steps, {args.nodes} nodes, "
          f"{args.where} with {args.workers} workers; load average {os.getloadavg()[0]:.1f}")
    print(f"wall {wall:.1f} s; in methods {summary.method_seconds:.1f} s; methods' share of the workers' time "
          f"{share:.1%}, pipeline overhead {1 - share:.1%}")
    print("stages: " + ", ".join(f"{stage} {seconds:.1f} s" for stage, seconds in summary.stage_seconds.items())
          + f", scores and report {wall - sum(summary.stage_seconds.values()):.1f} s")
    print("peak memory per worker process and its method server: "
          + ", ".join(f"{worker / 2**20:.0f} + {(server or 0) / 2**20:.0f} MiB" for worker, server in peaks.values())
          + f"; method calls: up to {frame['peak_memory_mib'].max():.0f} MiB")
    for method, group in frame.groupby("method"):
        print(f"{method}: {group['seconds'].mean():.2f} s per call on average")
    if summary.failures:
        print(f"{len(summary.failures)} failed")
    print(bench_report.mean_table(frame, bench_report.DISCOVERY_COLUMNS, ["method"]))


if __name__ == "__main__":
    main()
