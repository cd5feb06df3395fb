"""brevanta-sweep: runs configurations many times as Dask tasks, one Parquet file per run.

    brevanta-sweep CONFIG... --out DIR [--steps N] [--replicates R] [--scheduler ADDRESS | --workers W]

Every configuration runs R times. Each task ships the configuration's text (not its
path) to a worker, simulates one run(N) call there, drops the six warm-up rows and
writes DIR/<configuration>-r<replicate>.parquet: an int64 `time_step` column (the
simulator's own step number, 6 for the first main step), then one float32 column
per node in the configuration's order; the file's metadata holds the configuration
text under `brevanta.config`. DIR may be any fsspec URL that the workers can reach.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import fsspec
import pyarrow as pa
import pyarrow.parquet as pq
from distributed import Client, LocalCluster, as_completed
from tqdm import tqdm

import brevanta
from brevanta_tools.data import history_table, node_order

CONFIG_KEY = b"brevanta.config"
NAME_KEY = b"brevanta.configuration_name"
REPLICATE_KEY = b"brevanta.replicate"


@dataclass(frozen=True)
class Task:
    name: str  # the configuration's file stem
    text: bytes  # the configuration itself: workers need no copy of the file
    replicate: int
    file_name: str


@dataclass
class Summary:
    files: int = 0
    rows: int = 0
    seconds: float = 0.0
    failures: list[tuple[Task, str]] = field(default_factory=list)

    def __str__(self) -> str:
        rate = self.rows / self.seconds if self.seconds > 0 else 0.0
        text = f"{self.files} files, {self.rows:,} rows in {self.seconds:.2f} s ({rate:,.0f} rows per second)"
        if self.failures:
            text += f"; {len(self.failures)} tasks failed"
        return text


def simulate(text: bytes, steps: int) -> pa.Table:
    """Runs one configuration once, from its text, and returns its main rows with the text as metadata."""
    with tempfile.TemporaryDirectory(prefix="brevanta-") as scratch:
        path = Path(scratch, "config.yaml")
        path.write_bytes(text)
        history = brevanta.Ostrane(str(path)).run(steps)
    names = node_order(text.decode("utf-8"))
    if set(names) != set(history[0]):
        raise ValueError(f"the configuration's keys {sorted(names)} differ from the simulated nodes {sorted(history[0])}")
    table = history_table(history, names)
    return table.replace_schema_metadata({CONFIG_KEY: text})


def run_task(task: Task, steps: int, fs: fsspec.AbstractFileSystem, root: str) -> int:
    """What a worker does for one task: simulate, write the Parquet file, return its rows."""
    table = simulate(task.text, steps)
    metadata = {**table.schema.metadata, NAME_KEY: task.name.encode(), REPLICATE_KEY: str(task.replicate).encode()}
    table = table.replace_schema_metadata(metadata)
    fs.makedirs(root, exist_ok=True)
    with fs.open(f"{root.rstrip('/')}/{task.file_name}", "wb") as out:
        pq.write_table(table, out)
    return table.num_rows


def make_tasks(configs: dict[str, bytes], replicates: int) -> list[Task]:
    width = max(3, len(str(replicates - 1)))
    return [
        Task(name, text, replicate, f"{name}-r{replicate:0{width}d}.parquet")
        for name, text in configs.items()
        for replicate in range(replicates)
    ]


def sweep(client: Client, tasks: Sequence[Task], steps: int, out: str) -> Summary:
    """Runs every task on the client's cluster, with a progress bar; failures are collected, not raised."""
    fs, root = fsspec.core.url_to_fs(out)
    summary = Summary()
    start = time.perf_counter()
    futures = {client.submit(run_task, task, steps, fs, root, pure=False): task for task in tasks}
    with tqdm(total=len(futures), unit="task", desc="brevanta-sweep", file=sys.stderr) as bar:
        for future in as_completed(futures):
            task = futures.pop(future)
            if future.status == "error":
                exception = future.exception()
                error = f"{type(exception).__name__}: {exception}"
                summary.failures.append((task, error))
                bar.write(f"failed: {task.name} replicate {task.replicate}: {error}", file=sys.stderr)
            else:
                summary.files += 1
                summary.rows += future.result()
            bar.update()
    summary.seconds = time.perf_counter() - start
    return summary


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, not {value}")
    return value


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="brevanta-sweep",
        description="Run brevanta configurations many times as Dask tasks; write one Parquet file per run.",
    )
    parser.add_argument("configs", nargs="+", metavar="CONFIG", type=Path, help="configuration YAML files")
    parser.add_argument("--out", required=True, metavar="DIR", help="output directory or fsspec URL")
    parser.add_argument("--steps", type=non_negative, default=1000, help="main time steps per run (default 1000)")
    parser.add_argument("--replicates", type=positive, default=1, help="runs per configuration (default 1)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=positive,
                       help="single-threaded worker processes of a local cluster (default: one per core)")
    args = parser.parse_args(argv)
    args.workers = args.workers or os.cpu_count() or 1
    args.texts = {}
    for path in args.configs:
        if path.stem in args.texts:
            parser.error(f"two configurations are named {path.stem!r}: their files would collide")
        try:
            args.texts[path.stem] = path.read_bytes()
        except OSError as error:
            parser.error(f"cannot read {path}: {error.strerror}")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    tasks = make_tasks(args.texts, args.replicates)
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            try:
                client = stack.enter_context(Client(args.scheduler))
            except OSError as error:
                print(f"brevanta-sweep: cannot reach the scheduler at {args.scheduler}: {error}", file=sys.stderr)
                return 1
        else:
            # One thread per process: a run holds the interpreter lock from start to end.
            cluster = stack.enter_context(
                LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
            )
            client = stack.enter_context(Client(cluster))
        print(f"{len(tasks)} tasks ({len(args.texts)} configurations x {args.replicates} replicates, "
              f"{args.steps} steps) on {client.scheduler.address}", file=sys.stderr)
        summary = sweep(client, tasks, args.steps, args.out)
    print(summary)
    return 1 if summary.failures else 0


if __name__ == "__main__":
    sys.exit(main())
