"""brevanta-sweep: on a real Dask scheduler with two workers, on its own local cluster, and its task;
what a full disk, a kill, Ctrl-C or a lost scheduler leave behind."""

import argparse
import contextlib
import errno
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import fsspec

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from brevanta_tools import WARM_UP_STEPS, simulate
from brevanta_tools.data import sweep
from brevanta_tools.files import LOCK_NAME, remove_temporaries, temporary_name, temporary_of

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parent.parent
BIN = pathlib.Path(sys.executable).parent
STARTUP_SECONDS = 60
SWEEP_SECONDS = 180
STEPS = 40
REPLICATES = 3

# Node names in an order that is neither byte order nor YAML 1.1's reading (`no`, `on`).
ORDERED = """\
zeta:
  kernel: {type: uniform, sample_domain: [1, 2, 3, 4, 5, 6, 7, 8]}
  dependencies:
no:
  kernel: {type: constant, value: 0.1}
  dependencies:
B:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: -100
    upper_bound: 100
    terms: [{value: 2, variables: {0: [zeta]}}]
  dependencies: {0: [zeta]}
on:
  kernel: {type: constant, value: -3}
  dependencies:
"""
BROKEN = """\
x:
  kernel: {type: bogus}
  dependencies:
"""


def child_env() -> dict[str, str]:
    # Children import this checkout's companion package, whatever their working directory.
    path = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))
    return {**os.environ, "PYTHONPATH": path}


def stop(process: subprocess.Popen) -> None:
    """Ends a child started in its own session, with everything it started."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=15)
            return
        except subprocess.TimeoutExpired:
            continue


@contextlib.contextmanager
def dask_processes(work: pathlib.Path, workers: int):
    """A `dask scheduler` and single-threaded `dask worker` processes on 127.0.0.1, each in its own
    session; yields the scheduler's address and the processes by name, and stops them all after."""
    logs: dict[str, pathlib.Path] = {}
    processes: dict[str, subprocess.Popen] = {}

    def start(name: str, *args: str) -> None:
        logs[name] = work / f"{name}.log"
        with logs[name].open("wb") as log:
            processes[name] = subprocess.Popen(
                [str(BIN / "dask"), *args], cwd=work, env=child_env(), stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            )

    def wait_until(ready, what: str) -> None:
        deadline = time.monotonic() + STARTUP_SECONDS
        while not ready():
            exited = {name: logs[name].read_text() for name, p in processes.items() if p.poll() is not None}
            if exited or time.monotonic() > deadline:
                pytest.fail(f"{what} did not start within {STARTUP_SECONDS} s; exited: {exited}")
            time.sleep(0.2)

    def address() -> str | None:
        try:
            return json.loads((work / "scheduler.json").read_text())["address"]
        except (FileNotFoundError, json.JSONDecodeError, KeyError):
            return None

    try:
        start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
              "--scheduler-file", str(work / "scheduler.json"))
        wait_until(address, "the scheduler")
        for i in range(workers):
            start(f"worker{i}", "worker", address(), "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                  "--no-dashboard", "--name", f"worker{i}", "--local-directory", str(work),
                  "--death-timeout", str(STARTUP_SECONDS))
        wait_until(lambda: all("Registered to" in logs[f"worker{i}"].read_text() for i in range(workers)),
                   "the workers")
        yield address(), processes
    finally:
        for process in reversed(processes.values()):
            stop(process)


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """A `dask scheduler` and two single-threaded `dask worker` processes on 127.0.0.1; yields the address."""
    with dask_processes(tmp_path_factory.mktemp("dask"), 2) as (address, _):
        yield address


def run_sweep(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "brevanta_tools.data.sweep", *args], cwd=cwd, env=child_env(),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=SWEEP_SECONDS,
    )


def write_configs(directory: pathlib.Path, **texts: str) -> list[str]:
    """Writes NAME.yaml files under directory/configs; returns their paths relative to directory."""
    (directory / "configs").mkdir()
    for name, text in texts.items():
        (directory / "configs" / f"{name}.yaml").write_text(text)
    return [f"configs/{name}.yaml" for name in texts]


def check_file(path: pathlib.Path, config_text: bytes, names: list[str]) -> pa.Table:
    table = pq.read_table(path)
    assert table.column_names == ["time_step", *names]
    assert table.schema.field("time_step").type == pa.int64()
    assert all(table.schema.field(name).type == pa.float32() for name in names)
    assert table["time_step"].to_pylist() == list(range(WARM_UP_STEPS, WARM_UP_STEPS + STEPS))
    assert table.schema.metadata[b"brevanta.config"] == config_text
    frame = pd.read_parquet(path)
    assert list(frame.columns) == table.column_names and len(frame) == STEPS
    assert all(frame[name].dtype == np.float32 for name in names)
    return table


@pytest.mark.parametrize("where", ["scheduler", "local cluster"])
def test_sweep_writes_one_parquet_file_per_run(where, request, tmp_path):
    client_dir = tmp_path / "client"
    client_dir.mkdir()
    # Relative paths: the workers run elsewhere, so only shipped text can reach them.
    configs = write_configs(client_dir, ordered=ORDERED, alarms=(ROOT / "examples" / "alarms.yaml").read_text())
    if where == "scheduler":
        address = request.getfixturevalue("scheduler")
        out, out_arg, placement = client_dir / "runs", "runs", ["--scheduler", address]
    else:
        out, placement = tmp_path / "runs", ["--workers", "2"]
        out_arg = out.as_uri()  # an fsspec URL
    result = run_sweep(*configs, "--out", out_arg, "--steps", str(STEPS), "--replicates", str(REPLICATES),
                       *placement, cwd=client_dir)
    assert result.returncode == 0, result.stderr
    if where == "scheduler":
        assert f"{2 * REPLICATES} tasks (2 configurations x {REPLICATES} replicates, {STEPS} steps) on {address}" \
            in result.stderr
    files, rows = 2 * REPLICATES, 2 * REPLICATES * STEPS
    assert f"{files} files, {rows:,} rows in" in result.stdout and "rows per second" in result.stdout
    assert f"{files}/{files}" in result.stderr  # the progress bar's last state
    assert sorted(path.name for path in out.iterdir()) == sorted(
        f"{name}-r{replicate:03d}.parquet" for name in ("ordered", "alarms") for replicate in range(REPLICATES)
    )

    ordered = [check_file(out / f"ordered-r{r:03d}.parquet", ORDERED.encode(), ["zeta", "no", "B", "on"])
               for r in range(REPLICATES)]
    for table in ordered:
        zeta = table["zeta"].to_numpy()
        assert set(zeta) <= set(range(1, 9))
        np.testing.assert_array_equal(table["B"].to_numpy(), 2 * zeta)
        assert set(table["no"].to_numpy()) == {np.float32(0.1)}
        assert set(table["on"].to_numpy()) == {np.float32(-3)}
    alarms_text = (ROOT / "examples" / "alarms.yaml").read_bytes()
    alarms = [check_file(out / f"alarms-r{r:03d}.parquet", alarms_text,
                         ["engineers", "load", "alarms", "handled", "queued"]) for r in range(REPLICATES)]
    # 41 picks from 8 (or 5) values: equal replicates would mean shared randomness.
    for tables, name in ((ordered, "zeta"), (alarms, "load")):
        assert len({tuple(table[name].to_pylist()) for table in tables}) == REPLICATES


def test_a_failed_task_is_reported_and_the_others_finish(scheduler, tmp_path):
    configs = write_configs(tmp_path, broken=BROKEN, ordered=ORDERED)
    result = run_sweep(*configs, "--out", "runs", "--steps", str(STEPS), "--replicates", "2",
                       "--scheduler", scheduler, cwd=tmp_path)
    assert result.returncode == 1
    failures = [line for line in result.stderr.splitlines() if line.startswith("failed: ")]
    assert sorted(failures) == [
        f"failed: broken replicate {r}: ValueError: Kernel type not supported: bogus" for r in range(2)
    ]
    assert sorted(path.name for path in (tmp_path / "runs").iterdir()) == ["ordered-r000.parquet", "ordered-r001.parquet"]
    assert result.stdout.startswith(f"2 files, {2 * STEPS} rows in")
    # The summary lists what failed, as the bench's does.
    assert result.stdout.endswith("\n2 failed:\n" + "".join(f"  {line.removeprefix('failed: ')}\n"
                                                               for line in failures))


def test_an_unreachable_scheduler_is_reported(tmp_path, monkeypatch):
    configs = write_configs(tmp_path, ordered=ORDERED)
    monkeypatch.setenv("DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT", "1s")
    result = run_sweep(*configs, "--out", "runs", "--scheduler", "tcp://127.0.0.1:1", cwd=tmp_path)
    assert result.returncode == 1
    assert "cannot reach the scheduler at tcp://127.0.0.1:1" in result.stderr
    assert not (tmp_path / "runs").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing.yaml", "--out", "runs"], "brevanta-sweep: missing.yaml: cannot read: No such file"),
        (["a/x.yaml", "b/x.yaml", "--out", "runs"], "two configurations are named 'x'"),
        (["a/x.yaml", "--out", "runs", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with"),
        (["a/x.yaml", "--out", "runs", "--replicates", "0"], "must be at least 1"),
        (["a/x.yaml", "--out", "runs", "--steps", "-1"], "must be at least 0"),
        (["a/x.yaml"], "--out"),
        (["a/x.yaml", "--out", "runs", "--missing", "mcar:1"],
         "argument --missing: missing mcar:1.0: the rate must be a number in [0, 1)"),
        (["a/x.yaml", "--out", "runs", "--aggregation", "mean:0"],
         "argument --aggregation: aggregation mean:0: k must be an integer of 1 or more"),
        (["a/x.yaml", "--out", "runs", "--measurement-noise", "-0.1"],
         "argument --measurement-noise: measurement_noise -0.1: the share of each column's standard deviation"),
        (["a/x.yaml", "--out", "runs", "--standardisation", "robust"], "standardisation 'robust': unknown method"),
        (["a/x.yaml", "--out", "runs", "--steps", "50", "--aggregation", "subsample:60"],
         "argument --aggregation: aggregation subsample:60: k = 60 is more than the run's 50 steps (--steps 50)"),
        (["a/x.yaml", "--out", "runs", "--steps", "50", "--aggregation", "sum:5", "--missing", "blocks:0.1:20"],
         "argument --missing: missing blocks:0.1:20: a block of 20 steps is longer than the run's 10 steps"),
    ],
)
def test_bad_arguments_stop_before_any_cluster_starts(args, message, tmp_path, monkeypatch, capsys):
    for directory in ("a", "b"):
        (tmp_path / directory).mkdir()
        (tmp_path / directory / "x.yaml").write_text(ORDERED)
    monkeypatch.chdir(tmp_path)
    try:
        status = sweep.main(args)
    except SystemExit as stop_:  # argparse's usage
        status = stop_.code
    assert status == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize(
    "text, names",
    [
        (ORDERED, ["zeta", "no", "B", "on"]),
        ("no:\n  kernel: {type: constant, value: 0.1}\n  dependencies:\n", ["no"]),
        # The loader reads a null key as the name "null"; a repeated name keeps its first place.
        ("~: {kernel: {type: constant, value: 3}, dependencies: }\n"
         "no: {kernel: {type: constant, value: 0.1}, dependencies: }\n"
         "~: {kernel: {type: constant, value: 4}, dependencies: }\n", ["null", "no"]),
    ],
    ids=["four nodes", "one node", "null and repeated names"],
)
def test_a_task_keeps_file_order_and_single_precision(text, names):
    table = sweep.simulated_table(text.encode(), 5)
    assert table.column_names == ["time_step", *names]
    assert table["time_step"].to_pylist() == list(range(WARM_UP_STEPS, WARM_UP_STEPS + 5))
    # 0.1 in single precision: pandas prints it as 0.1, not as the widened 0.10000000149011612.
    assert table["no"].to_pylist() == [float(np.float32(0.1))] * 5
    assert str(table.to_pandas()["no"].iloc[0]) == "0.1"


def prepared(argv: list[str]) -> argparse.Namespace:
    """The sweep's arguments as its command reads them, configurations and all."""
    return sweep.prepare(sweep.build_parser().parse_args(argv))


def parquet_bytes(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    sweep.write_parquet(table, sink)
    return sink.getvalue().to_pybytes()


def run_like_table() -> pa.Table:
    """A table as a run gives one, with a null as the missing axis makes: a column of whole numbers
    (counts), a continuous one, one of whole numbers with a gap, one of a few values that are not
    whole; its metadata alone is more than the writer's buffer of 1 MiB holds."""
    rows = 3000
    steps = np.arange(WARM_UP_STEPS, WARM_UP_STEPS + rows, dtype=np.int64)
    counts = (steps % 7).astype(np.float32)
    gappy = pa.array(counts[::-1], mask=steps % 5 == 0)
    table = pa.table({"time_step": steps, "counts": counts, "level": (steps * 1.3).astype(np.float32),
                      "gappy": gappy, "picks": (steps % 3 + 0.5).astype(np.float32)})
    return table.replace_schema_metadata({b"brevanta.config": b"x: 1\n" * 250_000})


def test_a_run_file_is_the_same_from_every_kind_of_sink_and_leaves_continuous_columns_uncompressed(tmp_path):
    table = run_like_table()
    sweep.write_parquet(table, str(tmp_path / "by-path.parquet"))
    with open(tmp_path / "by-file.parquet", "wb") as file:
        sweep.write_parquet(table, file)
        assert not file.closed  # the owner closes it, after its own last writes
    assert (tmp_path / "by-path.parquet").read_bytes() == (tmp_path / "by-file.parquet").read_bytes() \
        == parquet_bytes(table)
    read = pq.read_table(tmp_path / "by-file.parquet")
    assert read.equals(table) and read.schema.metadata == table.schema.metadata

    chunks = {chunk.path_in_schema: chunk for chunk in
              (pq.ParquetFile(tmp_path / "by-file.parquet").metadata.row_group(0).column(index) for index in range(5))}
    assert {name: chunk.compression for name, chunk in chunks.items()} == \
        {"time_step": "SNAPPY", "counts": "SNAPPY", "level": "UNCOMPRESSED", "gappy": "SNAPPY", "picks": "SNAPPY"}
    assert {name for name, chunk in chunks.items() if "BYTE_STREAM_SPLIT" in chunk.encodings} == \
        {"counts", "gappy", "picks"}
    assert {name for name, chunk in chunks.items() if chunk.is_stats_set} == {"time_step"}


def test_every_axis_at_level_zero_gives_the_file_of_a_sweep_without_it(tmp_path):
    (tmp_path / "x.yaml").write_text(ORDERED)
    config = str(tmp_path / "x.yaml")
    zero = prepared([config, "--out", str(tmp_path), "--aggregation", "mean:1", "--measurement-noise", "0",
                     "--missing", "mcar:0", "--standardisation", "none"]).axes
    bare = prepared([config, "--out", str(tmp_path)]).axes
    [with_flags] = sweep.make_tasks({"x": ORDERED.encode()}, 1, 5, zero)
    [without] = sweep.make_tasks({"x": ORDERED.encode()}, 1, 5, bare)
    assert parquet_bytes(sweep.simulated_table(ORDERED.encode(), STEPS, seed=with_flags.seed, axes=with_flags.axes)) \
        == parquet_bytes(sweep.simulated_table(ORDERED.encode(), STEPS, seed=without.seed))


def test_the_axes_change_the_rows_after_the_run_from_its_own_stream(tmp_path):
    (tmp_path / "x.yaml").write_text(ORDERED)
    args = prepared([str(tmp_path / "x.yaml"), "--out", str(tmp_path), "--steps", "40",
                     "--aggregation", "subsample:4", "--missing", "mcar:0.5", "--seed", "3"])
    [task] = sweep.make_tasks(args.texts, 1, args.seed, args.axes)
    path = tmp_path / task.file_name
    assert sweep.write_run(task.text, args.steps, path, seed=task.seed, axes=task.axes) == 10
    table = pq.read_table(path)
    run = simulate(ORDERED, 40, seed=task.seed)
    # Every 4th step kept, its time step with it; a missing value is a null, never a NaN.
    assert table["time_step"].to_pylist() == run.time_step[3::4].tolist()
    zeta = table["zeta"].to_numpy(zero_copy_only=False)
    present = ~np.isnan(zeta)
    assert table["zeta"].null_count == (~present).sum() > 0 and not has_nan(table["zeta"])
    np.testing.assert_array_equal(zeta[present], run.values[3::4, 0][present])
    recorded = json.loads(table.schema.metadata[b"brevanta.axes"])
    assert recorded["levels"] == {"aggregation": "subsample:4", "missing": "mcar:0.5"}
    assert recorded["seed"]["spawn_key"] == [0, 0, sweep.AXES_STREAM]
    stream = np.random.SeedSequence(recorded["seed"]["entropy"], spawn_key=recorded["seed"]["spawn_key"])
    again = args.axes.apply(run.values[:, [0, 1, 2, 3]], stream)
    np.testing.assert_array_equal(np.isnan(again[:, 0]), ~present)
    with pytest.raises(ValueError, match="metadata may not replace brevanta.axes"):
        sweep.write_run(task.text, 40, path, metadata={"brevanta.axes": "{}"})


def has_nan(column: pa.ChunkedArray) -> bool:
    """Whether any value present is NaN."""
    values = column.drop_null().to_numpy()
    return bool(np.isnan(values).any())


def test_a_node_named_time_step_is_refused_rather_than_taking_the_steps_column():
    with pytest.raises(ValueError, match="node 'time_step' clashes with the column 'time_step'"):
        sweep.simulated_table(b"time_step: {kernel: {type: constant, value: 3}, dependencies: }\n", 5, seed=1)


def test_the_console_script_is_installed():
    result = subprocess.run([str(BIN / "brevanta-sweep"), "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "--scheduler ADDRESS" in result.stdout


def noisy_model(nodes: int = 10, values: int = 200) -> str:
    """Nodes picked uniformly from many values with long mantissas: their columns hardly compress
    (about 2.7 bytes per value), so file sizes are predictable."""
    domain = ", ".join(f"{0.37 * value + 0.011:.6f}" for value in range(values))
    return "".join(f"n{i}:\n  kernel: {{type: uniform, sample_domain: [{domain}]}}\n  dependencies:\n"
                   for i in range(nodes))


def start_sweep(*args: str, cwd: pathlib.Path) -> subprocess.Popen:
    """brevanta-sweep in its own session, so that its local cluster's workers can be signalled with it."""
    return subprocess.Popen(
        [sys.executable, "-m", "brevanta_tools.data.sweep", *args], cwd=cwd, env=child_env(), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )


def wait_for(condition, what: str, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + SWEEP_SECONDS
    while not condition():
        if process.poll() is not None or time.monotonic() > deadline:
            pytest.fail(f"the sweep ended (status {process.poll()}) or ran out of time before {what}")
        time.sleep(0.001)


def names_in(directory: pathlib.Path) -> list[str]:
    with contextlib.suppress(FileNotFoundError):
        return sorted(entry.name for entry in os.scandir(directory))
    return []


def whole_files(directory: pathlib.Path, steps: int) -> dict[str, int]:
    """Every Parquet file in directory with its rows; fails on any that pyarrow cannot read or that
    is short, and on any other name but a hidden temporary or the lock that a killed sweep leaves."""
    rows = {}
    for name in names_in(directory):
        if name.endswith(".parquet"):
            rows[name] = pq.read_table(directory / name).num_rows  # raises on a truncated file
            assert rows[name] == steps, name
        else:
            assert temporary_of(name) is not None or name == LOCK_NAME, name
    return rows


def progress_free(stderr: str) -> list[str]:
    """stderr's lines without the progress bar's states."""
    return [line for line in stderr.replace("\r", "\n").splitlines() if line and "%|" not in line]


def test_a_full_disk_leaves_only_whole_files(tmp_path):
    # A private mount namespace: the 5 MB tmpfs is gone when the namespace's last process ends.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a small tmpfs needs root and unshare")
    steps, replicates = 40_000, 8  # files of about 1.1 MB: half of them fit
    configs = write_configs(tmp_path, noisy=noisy_model())
    disk = tmp_path / "disk"
    disk.mkdir()
    script = """
        mount -t tmpfs -o size=5m brevanta-test "$DISK" || exit 99
        "$PYTHON" -m brevanta_tools.data.sweep "$@" --out "$DISK/runs" >sweep.out 2>sweep.err
        echo $? >sweep.status
        "$PYTHON" -c 'import json, os, sys; print(json.dumps(sorted(os.listdir(sys.argv[1]))))' "$DISK/runs" >names.json
        for name in "$DISK"/runs/*.parquet; do cp "$name" copies/; done
    """
    (tmp_path / "copies").mkdir()
    process = subprocess.Popen(
        ["unshare", "-m", "sh", "-c", script, "sh", *configs, "--steps", str(steps), "--replicates", str(replicates),
         "--workers", "1"],
        cwd=tmp_path, env={**child_env(), "DISK": str(disk), "PYTHON": sys.executable}, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        _, stderr = process.communicate(timeout=SWEEP_SECONDS)
    finally:
        stop(process)
    if process.returncode == 99:
        pytest.skip(f"cannot mount a tmpfs in a new mount namespace: {stderr.strip()}")
    assert process.returncode == 0, stderr
    assert names_in(disk) == []  # the mount did not outlive the namespace

    status = int((tmp_path / "sweep.status").read_text())
    failures = [line for line in progress_free((tmp_path / "sweep.err").read_text()) if line.startswith("failed: ")]
    names = json.loads((tmp_path / "names.json").read_text())
    assert status == 1 and failures
    assert all("No space left on device" in line for line in failures), failures
    # Only whole files under final names, and no temporaries: failed writers removed theirs.
    assert names == names_in(tmp_path / "copies") and all(name.endswith(".parquet") for name in names)
    assert whole_files(tmp_path / "copies", steps) and len(names) + len(failures) == replicates
    assert (tmp_path / "sweep.out").read_text().startswith(f"{len(names)} files, ")


def test_a_killed_sweep_leaves_only_whole_files(tmp_path):
    steps = 40_000
    configs = write_configs(tmp_path, noisy=noisy_model())
    runs = tmp_path / "runs"
    process = start_sweep(*configs, "--out", "runs", "--steps", str(steps), "--replicates", "40", "--workers", "2",
                          cwd=tmp_path)
    try:
        # Kill everything while a file is being written, once others are complete.
        wait_for(lambda: any(name.endswith(".part") for name in names_in(runs))
                 and any(name.endswith(".parquet") for name in names_in(runs)), "a file was being written", process)
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate(timeout=SWEEP_SECONDS)
    finally:
        stop(process)
    assert process.returncode == -signal.SIGKILL
    assert whole_files(runs, steps)


@pytest.mark.parametrize("to_group", [False, True], ids=["the command", "its process group, as a terminal does"])
def test_ctrl_c_ends_with_one_line_and_the_summary(to_group, tmp_path):
    steps, replicates = 4000, 40
    configs = write_configs(tmp_path, noisy=noisy_model())
    runs = tmp_path / "runs"
    process = start_sweep(*configs, "--out", "runs", "--steps", str(steps), "--replicates", str(replicates),
                          "--workers", "1", cwd=tmp_path)
    try:
        wait_for(lambda: any(name.endswith(".parquet") for name in names_in(runs)), "its first file", process)
        (os.killpg if to_group else os.kill)(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=SWEEP_SECONDS)
    finally:
        stop(process)
    assert process.returncode == 130
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    lines = [line for line in progress_free(stderr) if not line.startswith(f"{replicates} tasks (")]
    assert len(lines) == 1, stderr
    [line] = lines
    not_run = int(re.fullmatch(rf"brevanta-sweep: interrupted; (\d+) of {replicates} tasks not run", line)[1])
    files = whole_files(runs, steps)  # the workers are stopped and took no temporary file with them
    assert 0 < not_run < replicates and list(files) == names_in(runs)
    assert re.fullmatch(rf"{len(files)} files, [\d,]+ rows in .*; {not_run} of {replicates} tasks not run\n", stdout)
    assert len(files) + not_run == replicates


def test_a_lost_scheduler_ends_with_one_line_and_the_summary(tmp_path):
    steps, replicates = 4000, 40
    configs = write_configs(tmp_path, noisy=noisy_model())
    runs = tmp_path / "runs"
    (tmp_path / "dask").mkdir()
    with dask_processes(tmp_path / "dask", 1) as (address, processes):
        process = start_sweep(*configs, "--out", "runs", "--steps", str(steps), "--replicates", str(replicates),
                              "--scheduler", address, cwd=tmp_path)
        try:
            wait_for(lambda: any(name.endswith(".parquet") for name in names_in(runs)), "its first file", process)
            os.killpg(processes["scheduler"].pid, signal.SIGKILL)
            stdout, stderr = process.communicate(timeout=SWEEP_SECONDS)
        finally:
            stop(process)
        stop(processes["worker0"])  # it may still finish the task in hand: stop it before looking
    assert process.returncode == 1
    assert "Traceback" not in stderr, stderr
    lines = [line for line in progress_free(stderr) if not line.startswith(f"{replicates} tasks (")]
    assert len(lines) == 1, stderr
    [line] = lines
    assert re.fullmatch(rf"brevanta-sweep: lost the scheduler at {address}; \d+ of {replicates} tasks not run", line)
    assert re.fullmatch(rf"\d+ files, [\d,]+ rows in .*; \d+ of {replicates} tasks not run\n", stdout)
    assert whole_files(runs, steps)


def test_an_unusable_out_is_refused(tmp_path, capsys):
    (tmp_path / "x.yaml").write_text(ORDERED)
    assert sweep.main([str(tmp_path / "x.yaml"), "--out", "nosuchprotocol://bucket/runs"]) == 2
    assert "brevanta-sweep: cannot use --out nosuchprotocol://bucket/runs: " in capsys.readouterr().err


@pytest.mark.parametrize(
    "existing, out, message",
    [
        (["x-r000.parquet"], "runs", "runs already holds 1 Parquet file;"),
        (["x-r000.parquet", "x-r001.parquet", "other.parquet"], "runs", "runs already holds 3 Parquet files;"),
        (["a.parquet"], "file://{tmp_path}/runs", "file://{tmp_path}/runs already holds 1 Parquet file;"),
    ],
)
def test_an_out_with_parquet_files_is_refused(existing, out, message, tmp_path, monkeypatch, capsys):
    (tmp_path / "x.yaml").write_text(ORDERED)
    (tmp_path / "runs").mkdir()
    for name in existing:
        (tmp_path / "runs" / name).write_bytes(b"an earlier sweep's")
    monkeypatch.chdir(tmp_path)
    assert sweep.main(["x.yaml", "--out", out.format(tmp_path=tmp_path)]) == 2
    err = capsys.readouterr().err
    assert message.format(tmp_path=tmp_path) in err and "pass --overwrite" in err
    assert names_in(tmp_path / "runs") == sorted(existing)  # untouched
    assert all((tmp_path / "runs" / name).read_bytes() == b"an earlier sweep's" for name in existing)


def test_overwrite_replaces_an_earlier_sweep(scheduler, tmp_path):
    configs = write_configs(tmp_path, ordered=ORDERED)
    first = run_sweep(*configs, "--out", "runs", "--steps", "30", "--replicates", "3", "--scheduler", scheduler,
                      cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    (tmp_path / "runs" / "notes.txt").write_text("kept")
    second = run_sweep(*configs, "--out", "runs", "--steps", str(STEPS), "--overwrite", "--scheduler", scheduler,
                       cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    # Not a mixture: the earlier replicates 1 and 2 are gone, other files stay.
    assert names_in(tmp_path / "runs") == ["notes.txt", "ordered-r000.parquet"]
    check_file(tmp_path / "runs" / "ordered-r000.parquet", ORDERED.encode(), ["zeta", "no", "B", "on"])


@pytest.mark.parametrize("configuration, replicate, name",
                         [("alarms", 0, "alarms-r000.parquet"), ("a.b", 42, "a.b-r042.parquet"),
                          ("x", 1234, "x-r1234.parquet")])
def test_a_run_is_named_from_its_configuration_and_replicate(configuration, replicate, name):
    assert sweep.output_name(configuration, replicate) == name
    temporary = temporary_name(name)
    assert temporary.startswith(".") and not temporary.endswith(".parquet") and temporary_of(temporary) == name
    assert temporary_of(name) is None and temporary_of(".hidden") is None


@pytest.fixture(params=["local", "memory"])
def place(request, tmp_path):
    """(filesystem, folder) to write into: a local folder, or fsspec's in-memory filesystem,
    which has no atomic rename."""
    if request.param == "local":
        yield fsspec.filesystem("file"), str(tmp_path / "out")
    else:
        fs = fsspec.filesystem("memory")
        folder = f"/brevanta-test-{os.getpid()}"
        yield fs, folder
        if fs.exists(folder):
            fs.rm(folder, recursive=True)


def test_write_run_writes_one_file_with_extra_metadata(place):
    fs, folder = place
    path = f"{folder}/run.parquet"
    rows = sweep.write_run(ORDERED, 12, path, seed=3, metadata={"brevanta.fault": "x at 5", b"plan": b"p1"}, fs=fs)
    assert rows == 12
    with fs.open(path, "rb") as file:
        table = pq.read_table(file)
    assert table.num_rows == 12 and table.column_names == ["time_step", "zeta", "no", "B", "on"]
    assert table.schema.metadata == {b"brevanta.config": ORDERED.encode(), b"brevanta.fault": b"x at 5", b"plan": b"p1",
                                     b"brevanta.seed": b'{"entropy": 3, "spawn_key": []}'}
    assert [name.rpartition("/")[2] for name in fs.ls(folder, detail=False)] == ["run.parquet"]
    for kept in ("brevanta.config", "brevanta.seed"):
        with pytest.raises(ValueError, match=kept):
            sweep.write_run(ORDERED, 1, f"{folder}/other.parquet", metadata={kept: "x"}, fs=fs)


def test_write_run_reads_a_local_path_or_url(tmp_path):
    assert sweep.write_run(ORDERED.encode(), 3, tmp_path / "a" / "one.parquet") == 3
    assert sweep.write_run(ORDERED, 3, (tmp_path / "two.parquet").as_uri()) == 3
    assert pq.read_table(tmp_path / "a" / "one.parquet").num_rows == pq.read_table(tmp_path / "two.parquet").num_rows


@pytest.mark.parametrize("seed", [None, 11], ids=["drawn", "given"])
def test_a_file_records_the_seed_that_draws_it_again(seed, tmp_path):
    [first, second] = sweep.make_tasks({"ordered": ORDERED.encode()}, 2, seed)
    fs, root = fsspec.core.url_to_fs(str(tmp_path))
    for task in (first, second):
        sweep.run_task(task, 30, fs, root)
    tables = [pq.read_table(tmp_path / task.file_name) for task in (first, second)]
    assert not tables[0]["zeta"].equals(tables[1]["zeta"])  # each replicate has a stream of its own
    for task, table in zip((first, second), tables):
        recorded = json.loads(table.schema.metadata[b"brevanta.seed"])
        assert recorded["spawn_key"] == [0, task.replicate] and recorded["entropy"] == (seed or recorded["entropy"])
        again = simulate(ORDERED, 30, seed=np.random.SeedSequence(recorded["entropy"],
                                                                   spawn_key=recorded["spawn_key"]))
        np.testing.assert_array_equal(again.values[:, 0], table["zeta"].to_numpy())


@pytest.mark.parametrize("earlier", [None, b"an earlier file"])
def test_a_failed_write_leaves_the_path_as_it_was(earlier, place, monkeypatch):
    fs, folder = place
    path = f"{folder}/run.parquet"
    fs.makedirs(folder, exist_ok=True)
    if earlier is not None:
        fs.pipe_file(path, earlier)

    def disk_full(table, sink):
        sink.write(b"PAR1 and half a file")
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(sweep, "write_parquet", disk_full)
    with pytest.raises(OSError, match="No space left"):
        sweep.write_table(pa.table({"x": [1.0]}), path, fs=fs)
    assert fs.ls(folder, detail=False) == ([path] if earlier is not None else [])
    if earlier is not None:
        assert fs.cat_file(path) == earlier


def test_the_temporaries_of_killed_writers_are_removed(place):
    fs, folder = place
    fs.makedirs(folder, exist_ok=True)
    left = ["a-r000.parquet", ".a-r000.parquet.brevanta-0123456789ab.part", ".b-r000.parquet.brevanta-0123456789ab.part",
            ".a-r000.parquet.0123456789ab.part", ".hidden.part"]
    for name in left:
        fs.pipe_file(f"{folder}/{name}", b"x")
    remove_temporaries(folder, {"a-r000.parquet", "c-r000.parquet"}, fs=fs)
    # Only this sweep's own temporaries go: a name without the tools' marker is a user's.
    assert sorted(path.rpartition("/")[2] for path in fs.ls(folder, detail=False)) == [
        ".a-r000.parquet.0123456789ab.part", ".b-r000.parquet.brevanta-0123456789ab.part", ".hidden.part",
        "a-r000.parquet"]
