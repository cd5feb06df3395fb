"""brevanta-sweep: on a real Dask scheduler with two workers, on its own local cluster, and its task."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from brevanta_tools import sweep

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


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """A `dask scheduler` and two single-threaded `dask worker` processes on 127.0.0.1; yields the address."""
    work = tmp_path_factory.mktemp("dask")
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
        for i in range(2):
            start(f"worker{i}", "worker", address(), "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                  "--no-dashboard", "--name", f"worker{i}", "--local-directory", str(work),
                  "--death-timeout", str(STARTUP_SECONDS))
        wait_until(lambda: all("Registered to" in logs[f"worker{i}"].read_text() for i in range(2)), "the workers")
        yield address()
    finally:
        for process in reversed(processes.values()):
            stop(process)


def run_sweep(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "brevanta_tools.sweep", *args], cwd=cwd, env=child_env(),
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
    assert table["time_step"].to_pylist() == list(range(6, 6 + STEPS + 1))
    assert table.schema.metadata[b"brevanta.config"] == config_text
    frame = pd.read_parquet(path)
    assert list(frame.columns) == table.column_names and len(frame) == STEPS + 1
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
    files, rows = 2 * REPLICATES, 2 * REPLICATES * (STEPS + 1)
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
    assert result.stdout.startswith(f"2 files, {2 * (STEPS + 1)} rows in") and "2 tasks failed" in result.stdout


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
        (["missing.yaml", "--out", "runs"], "cannot read missing.yaml"),
        (["a/x.yaml", "b/x.yaml", "--out", "runs"], "two configurations are named 'x'"),
        (["a/x.yaml", "--out", "runs", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with"),
        (["a/x.yaml", "--out", "runs", "--replicates", "0"], "must be at least 1"),
        (["a/x.yaml", "--out", "runs", "--steps", "-1"], "must be at least 0"),
        (["a/x.yaml"], "--out"),
    ],
)
def test_bad_arguments_stop_before_any_cluster_starts(args, message, tmp_path, monkeypatch, capsys):
    for directory in ("a", "b"):
        (tmp_path / directory).mkdir()
        (tmp_path / directory / "x.yaml").write_text(ORDERED)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop_:
        sweep.main(args)
    assert stop_.value.code == 2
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
    table = sweep.simulate(text.encode(), 5)
    assert table.column_names == ["time_step", *names]
    assert table["time_step"].to_pylist() == list(range(6, 12))
    # 0.1 in single precision: pandas prints it as 0.1, not as the widened 0.10000000149011612.
    assert table["no"].to_pylist() == [float(np.float32(0.1))] * 6
    assert str(table.to_pandas()["no"].iloc[0]) == "0.1"


def test_the_console_script_is_installed():
    result = subprocess.run([str(BIN / "brevanta-sweep"), "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "--scheduler ADDRESS" in result.stdout
