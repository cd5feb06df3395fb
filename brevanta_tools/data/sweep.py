"""brevanta-sweep: runs configurations many times as Dask tasks, one Parquet file per run.

Usage::

    brevanta-sweep CONFIG... --out DIR [--steps N] [--replicates R] [--seed S]
        [--scheduler ADDRESS | --workers W] [--overwrite] [--hide NODE,...]
        [--aggregation LEVEL] [--measurement-noise SHARE] [--missing LEVEL] [--standardisation LEVEL]

Every configuration runs R times. Each task ships the configuration's text (not its path) and
its seed to a worker, which simulates N main steps with brevanta_tools.simulate and writes
DIR/<configuration>-r<replicate>.parquet: an int64 `time_step` column (the simulator's own step
number, WARM_UP_STEPS for the first main step), then one float32 column per node in the
configuration's order, N rows; the file's metadata holds the configuration text under
`brevanta.config`, its name, the replicate and the seed. Replicate r of the i-th configuration
(from 0, in command-line order) draws from the child (i, r) of seed S: its
numpy.random.SeedSequence(S, spawn_key=(i, r)), recorded as JSON under `brevanta.seed`. Without
--seed the sweep draws S from the operating system, and the files record it all the same. The
nodes that the configuration's header names hidden (`# hidden: x, y`, which --hide x,y adds
after checking that each is a common cause) are simulated but have no column. DIR may be any
fsspec URL that the workers can reach.

The four axes of realistic data (brevanta_tools.data.axes) change every run's main rows after
simulation, in this order: --aggregation (``mean:K``, ``sum:K`` or ``subsample:K``: one row per
K steps, its time step the window's last), --measurement-noise (Gaussian error with a standard
deviation of SHARE times each column's), --missing (``mcar:RATE`` or ``blocks:RATE:LENGTH``) and
--standardisation (``zscore`` or ``minmax``). Each draws from its own stream under the run's
seed: the child of the run's SeedSequence with spawn key ``(*spawn_key, AXES_STREAM)``, then the
axis's number, recorded as JSON under `brevanta.axes` with the levels. A missing value is a null.
Level 0 of an axis (``none``, ``0``) leaves the file byte for byte as without the flag. A level out
of range, or one the run cannot take (K above --steps), is refused before any work.

A file appears under its final name only when it is whole: it is written under a hidden
temporary name in the same folder (`.<file name>.brevanta-<token>.part`) and renamed when
complete, so a full disk, a killed sweep or a lost worker leaves no partial file behind a final
name. A task that fails removes its temporary file; the sweep removes those that killed tasks
left. A DIR that already holds Parquet files is refused (exit 2) unless --overwrite is given,
which deletes them first, so a folder never mixes two sweeps; a local DIR is locked while the
sweep runs, and a second sweep on it is refused at once (exit 2). Ctrl-C (exit 130) or a lost
scheduler (exit 1) ends the sweep with one line and the summary of what was written and what
was not.

For other tools (brevanta-bench) this module offers::

    output_name(configuration: str, replicate: int) -> str
        The file name of one run, from these inputs alone: "<configuration>-r<replicate>.parquet",
        the replicate written with at least three digits.
    write_run(text: str | bytes, steps: int, path: str | os.PathLike[str], *,
              seed: brevanta_tools.simulation.Seed = None,
              metadata: Mapping[str | bytes, str | bytes] | None = None,
              fs: fsspec.AbstractFileSystem | None = None,
              axes: brevanta_tools.data.axes.DataAxes | None = None) -> int
        Simulates the configuration text once from the seed and writes its main rows, as the
        sweep does (without the columns of the nodes its header names hidden, after the axes'
        levels), to the Parquet file at path (a local path or fsspec URL, or a path on fs)
        atomically; metadata's keys and values are added to the file's (brevanta.config, the
        text, brevanta.seed and brevanta.axes may not be replaced: ValueError). Returns the row
        count: steps, or fewer after aggregation.
    write_table(table: pa.Table, path: str | os.PathLike[str], *,
                fs: fsspec.AbstractFileSystem | None = None) -> None
        Writes any table as a Parquet file atomically, as write_run does.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import fsspec
import pyarrow as pa
import pyarrow.parquet as pq
from distributed import Client, Future, as_completed
from fsspec.implementations.local import LocalFileSystem
from tqdm import tqdm

import numpy as np

from brevanta_tools import cli, seeds
from brevanta_tools.data.axes import AXES, AXES_STREAM, AxisError, DataAxes, parse_level
from brevanta_tools.cluster import MAX_WORKERS, Summary, dask_client, quiet_dask, scheduler_address
from brevanta_tools.model.config import read_input
from brevanta_tools.data.frame import AXES_KEY, CONFIG_KEY, NAME_KEY, REPLICATE_KEY, SEED_KEY, run_table
from brevanta_tools.files import FolderBusy, lock_folder, remove_temporaries, write_on
from brevanta_tools.model.hidden import hidden_of_text, hide_in_text, observed_data, parse_hide
from brevanta_tools.simulation import MAX_STEPS, Seed, simulate

RUNS = "runs"  # the sweep's one stage
MAX_REPLICATES = 10_000


@dataclass(frozen=True)
class Task:
    """One run of a sweep: which configuration, which replicate, and the file it writes."""

    name: str  # the configuration's file stem
    text: bytes  # the configuration itself: workers need no copy of the file
    replicate: int
    file_name: str
    seed: np.random.SeedSequence
    axes: DataAxes = field(default_factory=DataAxes)


def output_name(configuration: str, replicate: int) -> str:
    """The Parquet file name of one run, derived from its configuration's name and replicate only,
    so that a later sweep can tell which runs are already written."""
    return f"{configuration}-r{replicate:03d}.parquet"


# Rows of each float column looked at to tell continuous columns from the others, and the
# most distinct values a column of those rows may hold and still not count as continuous.
_SAMPLED_ROWS = 64
_FEW_VALUES = 16


def write_parquet(table: pa.Table, sink: object) -> None:
    """Writes the table as Parquet to the sink (a path, an Arrow stream or a writable file, which
    is left open).

    Each float column is written by what its values are, as its first rows show:

    - whole numbers (counts) or a few values (picks, constants): split by byte
      (BYTE_STREAM_SPLIT), whose streams Snappy then shrinks to a third or less;
    - continuous values: plain and uncompressed, for Snappy would save 3 % of them at a
      quarter more of their writing time.

    Statistics are kept for the columns that are not floats (time_step): the ones a reader
    filters row groups by. A Python file is written through Arrow's own buffer, in blocks of
    1 MiB rather than a call per page."""
    # No dictionaries: they take half the time of writing a run's floats and, on the benchmark
    # model, give a larger file rather than a smaller one.
    floats = [field.name for field in table.schema if pa.types.is_floating(field.type)]
    floating, continuous = set(floats), _continuous(table.slice(0, _SAMPLED_ROWS).select(floats))
    options = {"use_dictionary": False,
               "column_encoding": {name: "BYTE_STREAM_SPLIT" for name in floats if name not in continuous},
               "compression": {name: "none" if name in continuous else "snappy" for name in table.column_names},
               "write_statistics": [name for name in table.column_names if name not in floating]}
    if isinstance(sink, (str, os.PathLike, pa.NativeFile)):
        pq.write_table(table, sink, **options)
        return
    stream = pa.BufferedOutputStream(pa.PythonFile(sink, mode="w"), buffer_size=1 << 20)
    pq.write_table(table, stream, **options)
    stream.detach()  # flushed; the file stays open for its owner to close


def _continuous(head: pa.Table) -> set[str]:
    """The columns of head (floats) that hold numbers other than whole ones, and more than a
    few distinct ones, nulls and NaN left aside. Only the file's size depends on the answer,
    never its values."""
    if not head.num_rows:
        return set()
    found: set[str] = set()
    for kind in set(head.schema.types):  # one 2-D array per float type
        names = [field.name for field in head.schema if field.type == kind]
        [batch] = head.select(names).combine_chunks().to_batches()
        sample = np.asarray(batch.to_tensor(null_to_nan=True))
        whole = np.all((sample == np.rint(sample)) | np.isnan(sample), axis=0)
        distinct = 1 + np.count_nonzero(np.diff(np.sort(sample, axis=0), axis=0) != 0, axis=0)
        found.update(name for name, is_whole, count in zip(names, whole, distinct)
                     if not is_whole and count > _FEW_VALUES)
    return found


def write_table(table: pa.Table, path: str | os.PathLike[str], *, fs: fsspec.AbstractFileSystem | None = None) -> None:
    """Writes table as a Parquet file at path (a path on fs, else a local path or fsspec URL):
    under a temporary name in the same folder first, renamed to path when complete. On any error
    the temporary file is removed and path is left as it was."""
    where = os.fspath(path)
    if fs is None:
        fs, where = fsspec.core.url_to_fs(where)
    write_on(fs, where, lambda sink: write_parquet(table, sink))


def seed_text(seed: np.random.SeedSequence) -> bytes:
    """The seed as the files record it: JSON of its entropy and spawn key, from which
    numpy.random.SeedSequence(entropy, spawn_key=spawn_key) makes it again."""
    return json.dumps({"entropy": seed.entropy, "spawn_key": list(seed.spawn_key)}).encode()


def simulated_table(text: bytes, steps: int, *, seed: Seed = None, axes: DataAxes | None = None) -> pa.Table:
    """Runs one configuration once, from its text and the seed, and returns its main rows (the
    nodes its header names hidden left out) after the axes' levels, with the text and the seed
    (drawn from the operating system when None) as metadata, and the levels with their stream
    when one is not level 0. AxisError, before the run, for a level the run cannot take."""
    if axes is not None:
        axes.check_rows(steps)
    run = simulate(text, steps, seed=seed)
    table = observed_data(run_table(run, text), hidden_of_text(text))
    metadata = {CONFIG_KEY: text, SEED_KEY: seed_text(run.seed)}
    if axes is not None and not axes.identity:
        stream = seeds.derive(run.seed, AXES_STREAM)
        table = axes_table(table, axes, stream)
        metadata[AXES_KEY] = json.dumps({"levels": axes.to_json(), "seed": seeds.record(stream)}).encode()
    return table.replace_schema_metadata(metadata)


def axes_table(table: pa.Table, axes: DataAxes, seed: np.random.SeedSequence) -> pa.Table:
    """A run's table after the axes' levels: the time step of each row kept (the last of its
    window after aggregation), float32 values, null where a value is missing."""
    names = table.column_names[1:]
    values = np.empty((table.num_rows, len(names)), dtype=np.float32)
    for column, name in enumerate(names):
        values[:, column] = table.column(name).to_numpy()
    result = axes.apply(values, seed)
    steps = axes.time_steps(table.column("time_step").to_numpy())
    columns = [pa.array(result[:, column], mask=np.isnan(result[:, column])) for column in range(len(names))]
    return pa.Table.from_arrays([pa.array(steps), *columns], names=table.column_names)


def as_bytes(value: str | bytes) -> bytes:
    """The value as bytes, a string encoded as UTF-8."""
    return value.encode("utf-8") if isinstance(value, str) else value


def write_run(text: str | bytes, steps: int, path: str | os.PathLike[str], *, seed: Seed = None,
              metadata: Mapping[str | bytes, str | bytes] | None = None,
              fs: fsspec.AbstractFileSystem | None = None, axes: DataAxes | None = None) -> int:
    """Simulates the configuration text once for steps main steps from the seed and writes its
    table (as simulated_table returns it, after the axes' levels) atomically to the Parquet file
    at path, with metadata's keys and values added to the file's; returns the number of rows
    written."""
    extra = {as_bytes(key): as_bytes(value) for key, value in (metadata or {}).items()}
    for kept in (CONFIG_KEY, SEED_KEY, AXES_KEY):
        if kept in extra:
            raise ValueError(f"metadata may not replace {kept.decode()}: it holds the configuration and seed "
                             "simulated")
    table = simulated_table(as_bytes(text), steps, seed=seed, axes=axes)
    table = table.replace_schema_metadata({**extra, **table.schema.metadata})
    write_table(table, path, fs=fs)
    return int(table.num_rows)


def run_task(task: Task, steps: int, fs: fsspec.AbstractFileSystem, root: str) -> int:
    """What a worker does for one task: simulate, write the Parquet file, return its rows."""
    metadata: dict[str | bytes, str | bytes] = {NAME_KEY: task.name, REPLICATE_KEY: str(task.replicate)}
    return write_run(task.text, steps, f"{root.rstrip('/')}/{task.file_name}", seed=task.seed,
                     metadata=metadata, fs=fs, axes=task.axes)


def make_tasks(configs: dict[str, bytes], replicates: int, seed: int | None = None,
               axes: DataAxes | None = None) -> list[Task]:
    """One task per configuration (its name and text) and replicate, each with its output file's
    name, its seed (the child (configuration index, replicate) of `seed`; None: drawn from the
    operating system) and the axes' levels."""
    root = seeds.sequence(seed)
    return [Task(name, text, replicate, output_name(name, replicate), seeds.derive(root, index, replicate),
                 axes or DataAxes())
            for index, (name, text) in enumerate(configs.items()) for replicate in range(replicates)]


def sweep(client: Client, tasks: Sequence[Task], steps: int, out: str) -> Summary:
    """Runs every task on the client's cluster, with a progress bar; failures are collected, not
    raised. Ctrl-C cancels the tasks left and a lost scheduler ends the sweep: both set the
    summary's `stopped`."""
    fs, root = fsspec.core.url_to_fs(out)
    summary = Summary(tasks={RUNS: len(tasks)}, rows=0)
    start = time.perf_counter()
    futures: dict[Future[int], Task] = {}
    try:
        futures = {client.submit(run_task, task, steps, fs, root, pure=False): task for task in tasks}
        with tqdm(total=len(futures), unit="task", desc="brevanta-sweep", file=sys.stderr) as bar:
            for future in as_completed(futures):  # type: ignore[no-untyped-call]  # distributed is not annotated
                task = futures.pop(future)
                if future.cancelled():
                    # The client cancels every future when it loses the scheduler.
                    summary.stopped = (f"lost the scheduler at {scheduler_address(client)}"
                                       if client.status != "running" else "tasks were cancelled on the scheduler")
                    continue
                if future.status == "error":
                    exception = future.exception()
                    error = f"{type(exception).__name__}: {exception}"
                    failure = f"{task.name} replicate {task.replicate}: {error}"
                    summary.failures.append(failure)
                    bar.write(f"failed: {failure}", file=sys.stderr)
                else:
                    rows = future.result()
                    # One statement, so that Ctrl-C cannot fall between the two counts.
                    summary.files, summary.rows = summary.files + 1, (summary.rows or 0) + rows
                bar.update()
    except KeyboardInterrupt:
        summary.stopped = "interrupted"
        if futures and client.status == "running":
            client.cancel(list(futures))  # type: ignore[no-untyped-call]  # distributed is not annotated
    summary.seconds = time.perf_counter() - start
    return summary


def parquet_files(fs: fsspec.AbstractFileSystem, root: str) -> list[str]:
    """The Parquet files directly in root (none if root does not exist)."""
    found = fs.glob(f"{root.rstrip('/')}/*.parquet", detail=True)
    return sorted(path for path, info in found.items() if info["type"] == "file")


# Each axis's flag (its plan key with dashes), value and help.
AXIS_FLAGS = (
    ("aggregation", "LEVEL", "mean:K, sum:K or subsample:K: one row per K steps (default none)"),
    ("measurement_noise", "SHARE", "Gaussian measurement error, SHARE of each column's sd (default 0)"),
    ("missing", "LEVEL", "values missing: mcar:RATE or blocks:RATE:LENGTH (default none)"),
    ("standardisation", "LEVEL", "zscore or minmax, each column over the run (default none)"),
)


def axis_level(axis: str) -> Callable[[str], object]:
    """An argparse type: one level of the axis, refused before any work when out of range."""
    def parse(text: str) -> object:
        try:
            return parse_level(axis, text)
        except AxisError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    return parse


PROG = "brevanta-sweep"


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser, which also documents its flags and exit statuses."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run brevanta configurations many times as Dask tasks; write one Parquet file per run.",
        epilog="Exit status: 0 every run written, 1 a run failed or the scheduler was lost, 2 an --out that "
               "holds Parquet files, an unreadable configuration or wrong usage, 130 interrupted.",
    )
    parser.add_argument("configs", nargs="+", metavar="CONFIG", type=Path, help="configuration YAML files")
    parser.add_argument("--out", required=True, metavar="DIR", help="output directory or fsspec URL")
    parser.add_argument("--steps", type=cli.whole_number(0, MAX_STEPS), default=1000,
                        help="main time steps per run (default 1000)")
    parser.add_argument("--replicates", type=cli.whole_number(1, MAX_REPLICATES), default=1,
                        help="runs per configuration (default 1)")
    parser.add_argument("--seed", type=cli.seed,
                        help="the seed of every run (default: drawn from the operating system)")
    parser.add_argument("--overwrite", action="store_true",
                        help="delete the Parquet files already in DIR first (without it, such a DIR is refused)")
    parser.add_argument("--hide", metavar="NODE[,NODE...]",
                        help="hidden nodes: simulated, named in the configuration's header, left out of the data")
    for axis, metavar, help_text in AXIS_FLAGS:
        parser.add_argument(f"--{axis.replace('_', '-')}", dest=axis, metavar=metavar, type=axis_level(axis),
                            help=help_text)
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=cli.whole_number(1, MAX_WORKERS),
                       help="single-threaded worker processes of a local cluster (default: one per core)")
    return parser


def prepare(args: argparse.Namespace) -> argparse.Namespace:
    """The command's parsed arguments, with the local cluster's size and each configuration's
    text read. cli.Usage for levels or hidden nodes the run cannot take; cli.Refusal for a
    configuration that cannot be read."""
    args.workers = args.workers or os.cpu_count() or 1
    args.axes = DataAxes(**{axis: getattr(args, axis) for axis in AXES if getattr(args, axis) is not None})
    try:
        args.axes.check_rows(args.steps)
    except AxisError as error:
        flag = f"--{error.axis.replace('_', '-')}"
        raise cli.Usage(f"argument {flag}: {error} (--steps {args.steps})") from None
    args.texts = {}
    for path in args.configs:
        if path.stem in args.texts:
            raise cli.Usage(f"two configurations are named {path.stem!r}: their files would collide")
        try:
            args.texts[path.stem] = read_input(path)
        except OSError as error:
            raise cli.Refusal(cli.cannot_read(path, error)) from None
        hide = parse_hide(args.hide)
        if hide or hidden_of_text(args.texts[path.stem]):
            try:
                args.texts[path.stem] = hide_in_text(args.texts[path.stem].decode("utf-8"), hide,
                                                     os.fspath(path)).encode("utf-8")
            except (UnicodeDecodeError, ValueError) as error:
                raise cli.Usage(str(error)) from None
    return args


def prepare_out(out: str, overwrite: bool) -> str | None:
    """Checks that DIR holds no Parquet files, or deletes them with --overwrite; returns the
    problem, if any."""
    try:
        fs, root = fsspec.core.url_to_fs(out)
        existing = parquet_files(fs, root)
        if existing and overwrite:
            fs.rm(existing)
    except (OSError, ValueError, ImportError) as error:  # ImportError: the URL's filesystem is not installed
        return f"cannot use --out {out}: {error}"
    if existing and not overwrite:
        files = f"{len(existing)} Parquet file" + ("s" if len(existing) > 1 else "")
        return f"{out} already holds {files}; pass --overwrite to delete them first, or choose another --out"
    return None


def count_late_files(summary: Summary, fs: fsspec.AbstractFileSystem, root: str, names: set[str],
                     steps: int) -> None:
    """Adds to a stopped sweep's summary the files that tasks finished without reporting back."""
    with contextlib.suppress(OSError):
        present = {path.rpartition("/")[2] for path in parquet_files(fs, root)}
        late = len(present & names) - summary.files
        if late > 0:
            summary.files += late
            summary.rows = (summary.rows or 0) + late * steps


@contextlib.contextmanager
def _locked(out: str) -> Iterator[None]:
    """Holds the lock of a local --out while the block runs; an --out on another
    filesystem, or one whose URL does not resolve (prepare_out says why), takes no lock.
    FolderBusy when another process holds it; OSError when the folder cannot be made."""
    try:
        fs, root = fsspec.core.url_to_fs(out)
    except (ValueError, ImportError):
        fs = root = None
    if not isinstance(fs, LocalFileSystem) or root is None:
        yield
        return
    with lock_folder(Path(root), "brevanta-sweep"):
        yield


def main(argv: Sequence[str] | None = None) -> int:
    """Run brevanta-sweep with the arguments `argv` (default: the command line); return the exit status."""
    return cli.run(build_parser(), argv, _main)


def _main(args: argparse.Namespace) -> int:
    args = prepare(args)
    with contextlib.ExitStack() as held:
        try:
            held.enter_context(_locked(args.out))
        except OSError as error:
            reason = cli.describe(error) if isinstance(error, FolderBusy) else f"cannot use --out {args.out}: " \
                f"{error.strerror or error}"
            raise cli.Refusal(reason) from None
        return _sweep(args)


def _sweep(args: argparse.Namespace) -> int:
    problem = prepare_out(args.out, args.overwrite)
    if problem:
        raise cli.Refusal(problem)
    tasks = make_tasks(args.texts, args.replicates, args.seed, args.axes)
    names = {task.file_name for task in tasks}
    summary = Summary(tasks={RUNS: len(tasks)}, rows=0)
    try:
        with contextlib.ExitStack() as stack:
            try:
                client = stack.enter_context(dask_client(args.scheduler, args.workers))
            except OSError as error:
                if not args.scheduler:
                    raise
                print(f"brevanta-sweep: cannot reach the scheduler at {args.scheduler}: {error}", file=sys.stderr)
                return 1
            print(f"{len(tasks)} tasks ({len(args.texts)} configurations x {args.replicates} replicates, "
                  f"{args.steps} steps) on {scheduler_address(client)}", file=sys.stderr)
            summary = sweep(client, tasks, args.steps, args.out)
            if summary.stopped:
                quiet_dask()
    except KeyboardInterrupt:
        quiet_dask()
        summary.stopped = "interrupted"
    finally:
        fs, root = fsspec.core.url_to_fs(args.out)
        remove_temporaries(root, names, fs=fs)
    if summary.stopped:
        count_late_files(summary, fs, root, names, args.steps)
        print(f"brevanta-sweep: {summary.stopped}; {summary.not_run} of {len(tasks)} tasks not run",
              file=sys.stderr)
    print(summary)
    if summary.stopped == "interrupted":
        return cli.INTERRUPTED
    return cli.FAILED if summary.failures or summary.stopped else cli.DONE


if __name__ == "__main__":
    sys.exit(main())
