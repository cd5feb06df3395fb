"""brevanta-bench: a plan run end to end on a real Dask scheduler, failures of every kind,
resuming a killed run, the exports read back, and plans refused with their line."""

import dataclasses
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest
from ruamel.yaml import YAML

from brevanta_tools.bench import runner as bench, export, isolate, methods, plan
from brevanta_tools import simulate
from brevanta_tools.files import sha256_of
from brevanta_tools.model.graph import Edge, TrueGraph
from brevanta_tools.layout import Layout
from brevanta_tools.scoring.score import read_estimate, to_estimate

from helpers import fenced_blocks, run_script, site_page

from test_sweep import child_env, scheduler, stop  # noqa: F401 (the fixture)

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parent.parent
RUN_SECONDS = 240
STEPS = 150
TIMEOUT = 2  # seconds a hanging method is given

# Methods of the tests' own, imported by the workers from the plan's folder.
USER_METHODS = r'''\
import os
import signal
import time
from pathlib import Path

def raises(data, context):
    raise RuntimeError(f"no luck with {len(data.columns)} columns")

def hangs(data, context):
    Path(__file__).with_name(f"hanging-{context.replicate}.pid").write_text(str(os.getpid()))
    time.sleep(600)

def kills_worker(data, context):
    """Kills the worker process whose method server started it, and counts its calls."""
    with Path(__file__).with_name("calls").open("a") as calls:
        calls.write("killer\n")
    server_status = Path(f"/proc/{os.getppid()}/stat").read_text()
    os.kill(int(server_status.rsplit(")", 1)[1].split()[1]), signal.SIGKILL)
    time.sleep(60)

def slow(data, context, seconds):
    time.sleep(seconds)
    return {"edges": []}

def ranks_backwards(data, context):
    return list(reversed(data.columns))
'''

FAULTS = """\
    faults:
      - {roots: [alarms], at: 60, duration: 40, sli: queued, kind: rate, size: 4}
"""
PLAN = """\
models:
  - files: [alarms.yaml]
""" + FAULTS + """\
data:
  steps: %(steps)d
  replicates: %(replicates)d
methods:
%(methods)s
scoring:
  convention: tigramite
  alpha: 0.05
"""

END_TO_END_METHODS = f"""\
  - name: lagged-correlation
    params: {{tau_max: 2}}
  - name: pcmciplus
    params: {{tau_max: 1, alpha: 0.01}}
  - name: raises
    entry: usermethods:raises
  - name: hangs
    entry: usermethods:hangs
    timeout: {TIMEOUT}
  - name: baseline-ranker
  - name: backwards
    entry: usermethods:ranks_backwards
    kind: root-cause
"""


def write_plan(folder: pathlib.Path, methods_text: str, *, steps: int = STEPS, replicates: int = 1,
               faults: bool = True) -> pathlib.Path:
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(ROOT / "examples" / "alarms.yaml", folder / "alarms.yaml")
    (folder / "usermethods.py").write_text(USER_METHODS)
    path = folder / "plan.yaml"
    text = PLAN % {"steps": steps, "replicates": replicates, "methods": methods_text}
    path.write_text(text if faults else text.replace(FAULTS, ""))
    return path


def run_bench(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "brevanta_tools.bench.runner", *args], cwd=cwd, env=child_env(),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_SECONDS,
    )


@pytest.fixture(scope="module")
def finished(scheduler, tmp_path_factory):  # noqa: F811 (the fixture)
    """One run of a plan with every kind of method on the real scheduler: (folder, result)."""
    folder = tmp_path_factory.mktemp("bench")
    write_plan(folder, END_TO_END_METHODS)
    result = run_bench("plan.yaml", "--out", "out", "--scheduler", scheduler, "--export", "tigramite", cwd=folder)
    return folder, result


def test_a_plan_runs_on_the_scheduler_and_failures_are_recorded(finished):
    folder, result = finished
    out = folder / "out"
    assert result.returncode == 1, result.stderr
    scores = pd.read_parquet(out / "scores.parquet")
    # Discovery methods run on the model, rankers on its fault case.
    assert len(scores) == 4 + 2
    status = scores.groupby("method")["status"].agg(lambda values: sorted(set(values))).to_dict()
    assert status == {"lagged-correlation": ["ok"], "pcmciplus": ["ok"], "raises": ["error"], "hangs": ["timeout"],
                      "baseline-ranker": ["ok"], "backwards": ["ok"]}
    errors = scores.loc[scores["method"] == "raises", "error"]
    assert set(errors) == {"RuntimeError: no luck with 5 columns"}
    hung = scores[scores["method"] == "hangs"]
    assert (hung["seconds"] >= TIMEOUT).all() and (hung["seconds"] < TIMEOUT + 30).all()
    # The hanging calls were stopped, not left running on the workers.
    assert _ends(int((folder / "hanging-0.pid").read_text()))
    failed = [line.strip() for line in result.stdout.splitlines() if "--raises-" in line or "--hangs-" in line]
    assert len(failed) == 2 and all(": error: RuntimeError" in line or ": timeout: stopped after 2 s" in line
                                    for line in failed)
    assert f"{len(failed)} failed:" in result.stdout
    ok = scores[scores["status"] == "ok"]
    assert (ok["peak_memory_mib"] > 10).all() and (ok["seconds"] >= 0).all()
    discovery = ok[ok["kind"] == "discovery"]
    assert discovery["adjacency.f1"].between(0, 1).all() and discovery["auroc"].between(0, 1).all()
    rankers = ok.set_index("method")
    # alarms is the root; reading the columns backwards puts it fourth of five.
    assert (rankers.loc["backwards", "ac@1"] == 0).all() and (rankers.loc["backwards", "ac@4"] == 1).all()
    assert set(scores["entry"]) == {"alarms"} and set(scores["nodes"]) == {5}
    assert ((scores["case"] != "") == (scores["kind"] == "root-cause")).all()


def test_every_file_is_in_the_manifest_with_its_hash(finished):
    folder, _ = finished
    out = folder / "out"
    manifest = json.loads((out / "manifest.json").read_text())
    on_disk = {str(path.relative_to(out)) for path in out.rglob("*")
               if path.is_file() and path.name != "manifest.json" and "exports" not in path.parts}
    assert set(manifest["files"]) == on_disk
    assert all(sha256_of(out / name) == sha for name, sha in manifest["files"].items())
    assert {"report.md", "scores.png", "run-time.png", "graphs.png", "scores.parquet"} <= on_disk
    assert [name for name in on_disk if not Layout.holds(name)] == []  # --force may delete all it wrote
    assert not [path for path in out.rglob("*") if path.name.endswith(".part")]
    versions = manifest["versions"]
    assert versions["python"] == ".".join(map(str, sys.version_info[:3]))
    assert versions["methods"]["pcmciplus"]["package"] == "tigramite" and versions["methods"]["pcmciplus"]["version"]
    assert manifest["plan"]["sha256"] == plan.read_plan(folder / "plan.yaml").sha256
    data = sorted(name for name in manifest["files"] if name.startswith("data/"))
    assert len(data) == 2
    for name in data:
        metadata = pq.read_schema(out / name).metadata
        replicate = int(metadata[b"brevanta.replicate"])
        assert name.endswith(f"-r{replicate:03d}.parquet")
        assert (b"brevanta.fault" in metadata) == ("-f0-" in name)
        assert metadata[b"brevanta.config"] == (out / "models" / f"{metadata[b'brevanta.configuration_name'].decode()}.yaml").read_bytes()
        assert pq.read_table(out / name).num_rows == STEPS
    report = (out / "report.md").read_text()
    assert "| lagged-correlation | 1 | 1 |" in report
    assert "## Failures" in report and "RuntimeError: no luck" in report


def test_the_tigramite_export_reads_back_with_tigramite(finished):
    from tigramite.causal_effects import CausalEffects
    from tigramite.data_processing import DataFrame

    folder, _ = finished
    files = sorted((folder / "out" / "exports" / "tigramite").iterdir())
    assert len(files) == 1  # the fault case's data are no discovery data
    with np.load(files[0], allow_pickle=False) as archive:
        data, names, graph = archive["data"], list(archive["var_names"]), archive["graph"]
    assert names == ["engineers", "load", "alarms", "handled", "queued"] and data.shape == (STEPS, 5)
    DataFrame(data, var_names=names)
    # CausalEffects checks the layout: lag 0 written on both sides, lagged links forward only.
    effects = CausalEffects(graph, graph_type="stationary_dag", X=[(2, -1)], Y=[(4, 0)])
    assert (graph[2, 4, 0], graph[4, 2, 0]) == ("-->", "<--") and graph[4, 4, 1] == "-->"
    assert effects.N == 5


def test_the_causeme_and_case_exports_follow_their_layout(finished, tmp_path):
    folder, _ = finished
    out = tmp_path / "out"
    shutil.copytree(folder / "out", out)
    assert export.main([str(out), "causeme"]) == 0
    [archive_path] = (out / "exports" / "causeme").iterdir()
    assert archive_path.name == f"brevanta_N-5_T-{STEPS}.zip"
    with zipfile.ZipFile(archive_path) as archive:
        names = sorted(archive.namelist())
        index = json.loads(archive.read("index.json"))
        data = np.loadtxt(archive.open(f"brevanta_N-5_T-{STEPS}_0001.txt"))
        truth = np.loadtxt(archive.open(f"brevanta_N-5_T-{STEPS}_0001_truth.txt"), dtype=int)
        lags = np.loadtxt(archive.open(f"brevanta_N-5_T-{STEPS}_0001_lags.txt"), dtype=int)
    assert names == sorted(["index.json"] + [f"brevanta_N-5_T-{STEPS}_{n:04d}{part}.txt"
                                             for n in (1,) for part in ("", "_truth", "_lags")])
    assert data.shape == (STEPS, 5)
    first = index[f"brevanta_N-5_T-{STEPS}_0001"]
    frame = pd.read_parquet(out / "data" / first["data"])
    np.testing.assert_allclose(data, frame[first["var_names"]].to_numpy(), rtol=1e-7)
    # alarms (2) -> queued (4) at lag 0; queued -> alarms at lag 1; queued -> queued at lag 1.
    assert truth[2, 4] == 1 and lags[2, 4] == 0 and lags[4, 2] == 1 and lags[4, 4] == 1 and lags[0, 1] == -1

    assert export.main([str(out), "rca-cases"]) == 0
    cases = sorted((out / "exports" / "rca-cases").iterdir())
    [case] = cases
    assert sorted(path.name for path in case.iterdir()) == [
        "config.yaml", "data.csv", "graph.json", "info.json", "inject_time.txt", "root_cause.txt", "sli.txt"]
    assert case.joinpath("root_cause.txt").read_text() == "alarms\n"
    assert case.joinpath("sli.txt").read_text() == "queued\n"
    assert case.joinpath("inject_time.txt").read_text() == "60\n"
    table = pd.read_csv(case / "data.csv")
    assert list(table.columns) == ["time", "engineers", "load", "alarms", "handled", "queued"]
    info = json.loads(case.joinpath("info.json").read_text())
    assert info["truth"]["root_causes"] == ["alarms"] and info["parameters"]["kind"] == "rate"
    # One count of steps: the rows delivered.
    assert info["parameters"]["steps"] == info["truth"]["steps"] == len(table) == STEPS

    assert export.main([str(out), "circa"]) == 0
    [dataset] = (out / "exports" / "circa").iterdir()
    circa_info = json.loads((dataset / "cases" / "0" / "info.json").read_text())
    assert circa_info["sli"] == "queued" and circa_info["nodes"][0] == "queued"
    assert circa_info["roots"] == ["alarms"] and circa_info["causes"] == [circa_info["nodes"].index("alarms")]
    assert circa_info["length_normal"] == (table["time"] < 60).sum() and circa_info["dataset"] == case.name
    written = np.loadtxt(dataset / "cases" / "0" / "data.csv", delimiter=",")
    np.testing.assert_array_equal(written, table[circa_info["nodes"]].to_numpy())
    simulation = pytest.importorskip("circa.experiment.simulation", reason="CIRCA (circa-clue, installed without "
                                     "its dependencies) is not installed")
    from circa.model.graph import Node

    [loaded] = simulation.SimDataset.load(str(dataset)).cases
    assert loaded.answer == {Node("SIM", str(circa_info["nodes"].index("alarms")))}
    assert loaded.data.sli == Node("SIM", "0")


def test_a_killed_run_resumes_to_the_rows_of_an_uninterrupted_one(scheduler, tmp_path):  # noqa: F811
    # Calls long enough that the manifest is written (every 2 s) while some still run.
    methods_text = ("  - name: slow\n    entry: usermethods:slow\n    params: {seconds: 3}\n"
                    "  - name: lagged-correlation\n")
    write_plan(tmp_path, methods_text, replicates=3, faults=False)
    out = tmp_path / "out"
    command = [sys.executable, "-m", "brevanta_tools.bench.runner", "plan.yaml", "--out", "out", "--scheduler", scheduler]
    child = subprocess.Popen(command, cwd=tmp_path, env=child_env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + RUN_SECONDS
        while not any(name.startswith("estimates/") for name in _manifest_files(out)):
            assert child.poll() is None and time.monotonic() < deadline, "the run ended before it was killed"
            time.sleep(0.1)
    finally:
        stop(child)
    assert not (out / "scores.parquet").exists()
    resumed = run_bench("plan.yaml", "--out", "out", "--scheduler", scheduler, "--resume", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert not list(out.rglob("*.part"))  # what the killed run left half written is gone
    counts = resumed.stdout.split(";")[0]
    assert counts.startswith("models 0 run + 1 kept, data 0 run + 3 kept, methods ") and counts.endswith(" kept")

    # The same models and data, every method run again in one go.
    again = tmp_path / "again"
    for part in ("models", "data"):
        shutil.copytree(out / part, again / part)
    shutil.copy(out / "manifest.json", again / "manifest.json")
    result = run_bench("plan.yaml", "--out", "again", "--scheduler", scheduler, "--resume", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("models 0 run + 1 kept, data 0 run + 3 kept, methods 6 run; ")
    timings = ["seconds", "peak_memory_mib"]
    resumed_rows = pd.read_parquet(out / "scores.parquet").drop(columns=timings)
    again_rows = pd.read_parquet(again / "scores.parquet").drop(columns=timings)
    pd.testing.assert_frame_equal(resumed_rows, again_rows)


def _manifest_files(out: pathlib.Path) -> list[str]:
    try:
        return list(json.loads((out / "manifest.json").read_text())["files"])
    except FileNotFoundError:
        return []


def test_a_lost_worker_is_retried_once_then_recorded(tmp_path):
    methods_text = "  - name: killer\n    entry: usermethods:kills_worker\n  - name: lagged-correlation\n"
    write_plan(tmp_path, methods_text, steps=40, faults=False)
    result = run_bench("plan.yaml", "--out", "out", "--workers", "2", cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    scores = pd.read_parquet(tmp_path / "out" / "scores.parquet").set_index("method")
    assert scores.loc["lagged-correlation", "status"] == "ok"
    assert scores.loc["killer", "status"] == "lost" and "KilledWorker" in scores.loc["killer", "error"]
    assert (tmp_path / "calls").read_text() == "killer\nkiller\n"  # the first call and its one retry
    assert "--killer-" in result.stdout and ": lost: KilledWorker" in result.stdout


# ---- regenerated from the plan --------------------------------------------------------------

# Tiny models of both sorts, a given fault (its runs draw from the plan's seed), replicates, and
# methods that give the same estimate for the same data.
SEEDED_PLAN = """\
%(seed)smodels:
  - files: [alarms.yaml]
    faults:
      - {roots: [alarms], at: 30, duration: 10, kind: rate, size: 4}
  - family: {name: tiny, nodes: 4, max_lag: 1}
    seeds: {start: 5, count: 2}
data:
  steps: 60
  replicates: 2
methods:
  - name: lagged-correlation
  - name: baseline-ranker
"""
OUTPUTS = ("models", "data", "estimates", "exports")


def outputs(out: pathlib.Path) -> dict[str, bytes]:
    return {path.relative_to(out).as_posix(): path.read_bytes()
            for part in OUTPUTS for path in (out / part).rglob("*") if path.is_file()}


def test_a_plan_and_its_seed_regenerate_every_output_byte_for_byte(scheduler, tmp_path):  # noqa: F811
    shutil.copy(ROOT / "examples" / "alarms.yaml", tmp_path / "alarms.yaml")
    (tmp_path / "plan.yaml").write_text(SEEDED_PLAN % {"seed": "seed: 11\n"})
    for out in ("first", "second"):
        result = run_bench("plan.yaml", "--out", out, "--scheduler", scheduler, "--export", "rca-cases", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    first, second = outputs(tmp_path / "first"), outputs(tmp_path / "second")
    assert sum(name.startswith("data/") for name in first) == 2 * (3 + 1)  # three models and a case, twice
    assert any(name.startswith("exports/rca-cases/") for name in first)
    assert first == second
    timings = ["seconds", "peak_memory_mib"]
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "first" / "scores.parquet").drop(columns=timings),
                                  pd.read_parquet(tmp_path / "second" / "scores.parquet").drop(columns=timings))
    recorded = [json.loads((tmp_path / out / "manifest.json").read_text())["seeds"] for out in ("first", "second")]
    assert recorded[0] == recorded[1]
    assert (recorded[0]["plan"], recorded[0]["drawn"]) == (11, False)
    assert len(recorded[0]["data"]) == 8 and len(recorded[0]["given fault cases"]) == 1
    # Each dataset runs again alone from its configuration and the stream the manifest records,
    # which its file carries too (the site's regenerate reads it from there).
    namespace: dict = {}
    exec(compile(reproducibility_block(), "docs/how-to/reproduce.md", "exec"), namespace)
    for name, record in recorded[0]["data"].items():
        path = tmp_path / "first" / "data" / f"{name}.parquet"
        table = pq.read_table(path)
        assert json.loads(table.schema.metadata[b"brevanta.seed"]) == record
        again = simulate(table.schema.metadata[b"brevanta.config"], table.num_rows,
                         seed=np.random.SeedSequence(record["entropy"], spawn_key=record["spawn_key"]))
        columns = table.column_names[1:]
        assert np.array_equal(table.select(columns).to_pandas().to_numpy(), again.to_pandas()[columns].to_numpy())
        pd.testing.assert_frame_equal(namespace["regenerate"](path), table.to_pandas().set_index("time_step"))


def reproducibility_block() -> str:
    """The Python block of the site's how-to on reproducing a benchmark that draws a dataset again."""
    [code] = [code for language, code in fenced_blocks(site_page("how-to/reproduce.md"))
              if language == "python" and "def regenerate" in code]
    return code


def test_without_a_seed_the_bench_draws_one_records_it_and_keeps_it_when_resuming(tmp_path):
    shutil.copy(ROOT / "examples" / "alarms.yaml", tmp_path / "alarms.yaml")
    path = tmp_path / "plan.yaml"
    path.write_text(SEEDED_PLAN % {"seed": ""})
    unseeded = plan.read_plan(path)
    drawn = [bench.Manifest(tmp_path, unseeded, None, resume=False).seed for _ in range(2)]
    assert drawn[0] != drawn[1] and all(0 <= seed < 2**63 for seed in drawn)
    earlier = bench.Manifest(tmp_path, unseeded, None, resume=False).data
    assert earlier["seeds"]["drawn"] is True
    assert bench.Manifest(tmp_path, unseeded, earlier, resume=True).seed == earlier["seeds"]["plan"]
    assert bench.Manifest(tmp_path, unseeded, earlier, resume=False).seed != earlier["seeds"]["plan"]
    path.write_text(SEEDED_PLAN % {"seed": f"seed: {drawn[0]}\n"})
    assert bench.Manifest(tmp_path, plan.read_plan(path), earlier, resume=True).seed == drawn[0]


# ---- checks before any task -----------------------------------------------------------------

GOOD_METHODS = "  - name: lagged-correlation\n"


@pytest.mark.parametrize(
    "replace, add, line, message",
    [
        ("[alarms.yaml]", None, 2, "missing.yaml: no such file"),
        ("[alarms.yaml]", None, 2, "nothing*.yaml: matches no file"),
        (None, "  - name: mystery\n", 10, "unknown method 'mystery'"),
        (None, "  - name: broken\n    entry: nosuchmodule:run\n", 11, "cannot import nosuchmodule"),
        (None, "  - name: absent\n    entry: usermethods:absent\n", 11, "usermethods has no function absent"),
        (None, "  - name: lagged-correlation\n", 10, "two methods are named 'lagged-correlation'"),
        (None, "  - name: pcmciplus\n    params: {tau_max: 1, depth: 3}\n", 11, "unexpected keyword argument 'depth'"),
        (None, "  - name: baseline-ranker\n    kind: discovery\n", 11, "baseline-ranker is a root-cause method"),
        ("roots: [alarms]", None, 4, "alarms.yaml has no node 'nobody'"),
        ("kind: rate", None, 4, "unknown fault kind 'melt'"),
        ("steps: 150", None, 6, "data.steps: 0 is less than the minimum of 1"),
        ("convention: tigramite", None, 12, "unknown convention 'astrology'"),
        ("alpha: 0.05", None, 13, "scoring.alpha: 2 is greater than or equal to the maximum of 1"),
        ("replicates: 1", None, 7, "data: unknown key 'replicas' (did you mean 'replicates'?)"),
        ("files: [alarms.yaml]", None, 3, "family: nodes 0 is out of range: it must be in [1, 1000000]"),
        ("files: [alarms.yaml]", None, 2, "a model entry takes either files, or a family with seeds"),
        ("data:\n", None, 5, "seed: -1 is less than the minimum of 0"),
        ("methods:\n", None, 8, "seed: expected integer, found string 'eleven'"),
    ],
    ids=["missing file", "empty glob", "unknown method", "entry does not import", "no such function",
         "two methods of a name", "unknown parameter", "kind of a built-in", "fault root", "fault kind", "steps",
         "convention", "alpha", "unknown key", "generator knob", "family without seeds", "negative seed",
         "seed not a number"],
)
def test_a_bad_plan_is_refused_with_its_line(replace, add, line, message, tmp_path):
    path = write_plan(tmp_path, GOOD_METHODS)
    text = path.read_text()
    if replace:
        new = {"[alarms.yaml]": "[missing.yaml]" if "missing" in message else "[nothing*.yaml]",
               "files: [alarms.yaml]": "family: {name: tiny,\n      nodes: 0}\n    seeds: {count: 2}"
               if "nodes" in message else "family: {name: tiny}",
               "roots: [alarms]": "roots: [nobody]", "kind: rate": "kind: melt", "steps: 150": "steps: 0",
               "convention: tigramite": "convention: astrology", "alpha: 0.05": "alpha: 2",
               "replicates: 1": "replicas: 1", "data:\n": "seed: -1\ndata:\n",
               "methods:\n": "seed: eleven\nmethods:\n"}[replace]
        text = text.replace(replace, new)
    if add:
        text = text.replace(GOOD_METHODS, GOOD_METHODS + add)
    path.write_text(text)
    with pytest.raises(plan.PlanError) as error:
        plan.read_plan(path)
    assert str(error.value).startswith(f"{path}:{line}: ") and message in str(error.value)


def test_a_folder_of_another_plan_is_refused_without_force(tmp_path, capsys):
    path = write_plan(tmp_path, GOOD_METHODS)
    out = tmp_path / "out"
    out.mkdir()
    (out / "manifest.json").write_text(json.dumps({"format": "brevanta-bench", "version": 1,
                                                   "plan": {"path": "other.yaml", "sha256": "0" * 64}, "files": {}}))
    assert bench.main([str(path), "--out", str(out)]) == 2
    assert "holds the results of another plan (other.yaml); give --force" in capsys.readouterr().err
    bad = tmp_path / "bad.yaml"
    bad.write_text("models: []\nmethods: []\n")
    assert bench.main([str(bad), "--out", str(out)]) == 2
    assert capsys.readouterr().err.startswith(f"{bad}:1: ")


def test_export_refuses_a_folder_without_a_manifest(tmp_path, capsys):
    assert export.main([str(tmp_path), "causeme"]) == 2
    assert "not a brevanta-bench output folder" in capsys.readouterr().err


# ---- the parts ------------------------------------------------------------------------------

def context(names, max_lag=1, fault_start=None):
    return methods.RunContext("model", 0, tuple(names), max_lag, 7, fault_start)


def test_lagged_correlation_finds_a_lagged_driver():
    rng = np.random.Generator(np.random.PCG64(5))
    x = rng.normal(size=500)
    y = np.concatenate([[0.0], 0.9 * x[:-1]]) + 0.3 * rng.normal(size=500)
    z = rng.normal(size=500)
    frame = pd.DataFrame({"x": x, "y": y, "z": z})
    result = methods.lagged_correlation(frame, context(frame.columns), tau_max=2, alpha=0.001)
    assert result["graph"].shape == (3, 3, 3)
    assert result["graph"][0, 1, 1] == "-->"
    # Independent normal draws: a false link at p < 0.001 somewhere among 21 others is rare but possible;
    # the z column is pure noise, so its strongest correlation stays well below the x -> y one.
    assert abs(result["val_matrix"][0, 1, 1]) > 0.9 and np.abs(result["val_matrix"][2]).max() < 0.3


TRUTH = TrueGraph(["a", "b", "c"], [Edge("a", "b", 0), Edge("b", "c", 1)])


@pytest.mark.parametrize(
    "value",
    [
        {"graph": np.array([[["", ""], ["-->", ""], ["", ""]], [["<--", ""], ["", ""], ["", "-->"]],
                            [["", ""], ["", ""], ["", ""]]]),
         "p_matrix": np.linspace(0, 1, 18).reshape(3, 3, 2)},
        pd.DataFrame([[0, 0.7, 0], [0, 0, 0.2], [0, 0, 0]], index=list("abc"), columns=list("abc")),
        [("a", "b", 0, "o-o", 0.5), ("b", "c", 1, "-->", -2.0)],
        np.array([[[0, 0], [1, 0], [0, 0]], [[0, 0], [0, 0], [0, 1]], [[0, 0], [0, 0], [0, 0]]], dtype=bool),
    ],
    ids=["tigramite results", "summary adjacency", "scored links", "boolean array"],
)
def test_a_stored_estimate_reads_back_the_same(value, tmp_path):
    estimate = to_estimate(value, TRUTH)
    path = tmp_path / "estimate.npz"
    truth_path = tmp_path / "truth.json"
    truth_path.write_text(json.dumps(TRUTH.to_json()))
    methods.save_result(value, "discovery", truth_path, path)
    stored = read_estimate(path if path.exists() else path.with_suffix(".csv"), TRUTH)
    assert [(link.parent, link.child, link.lag, link.mark) for link in stored.links] == [
        (link.parent, link.child, link.lag, link.mark) for link in estimate.links]
    np.testing.assert_array_equal(stored.graph, estimate.graph)
    if estimate.scores is None:
        assert stored.scores is None
    else:
        # The same order of candidates, ties included.
        np.testing.assert_array_equal(np.argsort(stored.scores, axis=None, kind="stable"),
                                      np.argsort(estimate.scores, axis=None, kind="stable"))


def _request(folder: pathlib.Path, code: str) -> isolate.Request:
    """A call of `run` from the given module's code, on two steps of one node."""
    (folder / "callee.py").write_text(code)
    data = folder / "data.parquet"
    pd.DataFrame({"time_step": [6, 7], "a": [1.0, 2.0]}).to_parquet(data)
    truth = folder / "truth.json"
    truth.write_text(json.dumps({"nodes": ["a"], "edges": []}))
    context_fields = {"model": "m", "replicate": 0, "nodes": ["a"], "max_lag": 0, "seed": 1}
    return isolate.Request("callee:run", {}, str(data), context_fields, "discovery", str(truth),
                           str(folder / "out.npz"), [str(folder)])


def test_a_call_past_its_timeout_is_killed_with_its_group(tmp_path):
    request = _request(tmp_path, (
        "import pathlib, subprocess, sys, time\n"
        "def run(data, context):\n"
        "    child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'])\n"
        "    pathlib.Path(__file__).with_name('grandchild.pid').write_text(str(child.pid))\n"
        "    time.sleep(600)\n"))
    deadline = time.monotonic() + 60
    while True:  # the child may be slow to start on a busy machine: give it until it has a grandchild
        outcome = isolate.call(request, 3.0, tmp_path / "scratch")
        if (tmp_path / "grandchild.pid").exists() or time.monotonic() > deadline:
            break
    assert outcome.status == "timeout" and outcome.error == "stopped after 3 s" and outcome.peak_memory > 0
    assert _ends(int((tmp_path / "grandchild.pid").read_text()))


def test_calls_share_a_preloaded_server_but_no_state(tmp_path):
    request = _request(tmp_path, (
        "import json, os, pathlib, sys\n"
        "import numpy as np\n"
        "calls = 0\n"
        "def run(data, context):\n"
        "    global calls\n"
        "    calls += 1\n"
        "    seen = {'parent': os.getppid(), 'calls': calls, 'draw': np.random.random(),\n"
        "            'preloaded': 'tigramite.pcmci' in sys.modules}\n"
        "    with pathlib.Path(__file__).with_name('seen').open('a') as out:\n"
        "        out.write(json.dumps(seen) + '\\n')\n"
        "    return {'edges': []}\n"))
    outcomes = [isolate.call(request, 60.0, tmp_path / "scratch") for _ in range(2)]
    assert [outcome.status for outcome in outcomes] == ["ok", "ok"], outcomes
    first, second = (json.loads(line) for line in (tmp_path / "seen").read_text().splitlines())
    assert first["parent"] == second["parent"] != os.getpid()
    assert first["calls"] == second["calls"] == 1 and first["draw"] != second["draw"]
    assert first["preloaded"]


@pytest.mark.parametrize("body, error", [
    ("os._exit(3)", "the method's process ended (exit status 3) without a result"),
    ("print('last words', file=sys.stderr, flush=True); os.kill(os.getpid(), signal.SIGSEGV)",
     "the method's process ended (killed by SIGSEGV) without a result: last words"),
    ("raise KeyboardInterrupt", "the method's process ended (exit status 1) without a result: KeyboardInterrupt"),
    ("os.kill(os.getppid(), signal.SIGKILL); time.sleep(60)", "the method server ended during the call"),
], ids=["exit", "signal", "BaseException", "server killed"])
def test_a_method_that_ends_its_process_is_reported_as_crashed(body, error, tmp_path):
    request = _request(tmp_path, f"import os, signal, sys, time\ndef run(data, context):\n    {body}\n")
    outcome = isolate.call(request, 60.0, tmp_path / "scratch")
    assert (outcome.status, outcome.error) == ("crashed", error)
    assert isolate.call(_request(tmp_path, "def run(data, context):\n    return {'edges': []}\n"), 60.0,
                        tmp_path / "scratch").status == "ok"  # and the next call is served


def test_a_killed_caller_leaves_no_method_running(tmp_path):
    request = _request(tmp_path, (
        "import os, pathlib, time\n"
        "def run(data, context):\n"
        "    pathlib.Path(__file__).with_name('method.pid').write_text(f'{os.getpid()} {os.getppid()}')\n"
        "    time.sleep(600)\n"))
    code = ("import json, pathlib, sys\n"
            "from brevanta_tools.bench import isolate\n"
            "request = isolate.Request(**json.loads(sys.argv[1]))\n"
            "isolate.call(request, 600.0, pathlib.Path(sys.argv[2]))\n")
    caller = subprocess.Popen([sys.executable, "-c", code, json.dumps(dataclasses.asdict(request)),
                               str(tmp_path / "scratch")], start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not (tmp_path / "method.pid").exists():
            assert caller.poll() is None and time.monotonic() < deadline, "the method was never called"
            time.sleep(0.1)
        method, server = map(int, (tmp_path / "method.pid").read_text().split())
        os.kill(caller.pid, signal.SIGKILL)
    finally:
        stop(caller)
    assert _ends(server) and _ends(method)


def test_a_call_its_caller_abandons_is_stopped(tmp_path):
    request = _request(tmp_path, (
        "import os, pathlib, time\n"
        "def run(data, context):\n"
        "    pathlib.Path(__file__).with_name('method.pid').write_text(str(os.getpid()))\n"
        "    time.sleep(600)\n"))
    (tmp_path / "quick.py").write_text("def run(data, context):\n    return {'edges': []}\n")
    # The caller gives up once the method runs, however long a loaded machine takes to start it.
    code = ("import json, os, pathlib, signal, sys, threading, time\n"
            "from brevanta_tools.bench import isolate\n"
            "def give_up(signum, frame):\n"
            "    raise TimeoutError\n"
            "signal.signal(signal.SIGALRM, give_up)\n"
            "started = pathlib.Path(sys.argv[2]).parent.joinpath('method.pid')\n"
            "def abandon():\n"
            "    deadline = time.monotonic() + 60\n"
            "    while not (started.exists() and started.read_text()) and time.monotonic() < deadline:\n"
            "        time.sleep(0.05)\n"
            "    os.kill(os.getpid(), signal.SIGALRM)\n"
            "threading.Thread(target=abandon, daemon=True).start()\n"
            "try:\n"
            "    isolate.call(isolate.Request(**json.loads(sys.argv[1])), 600.0, pathlib.Path(sys.argv[2]))\n"
            "except TimeoutError:\n"
            "    pass\n"
            "method = int(pathlib.Path(sys.argv[2]).parent.joinpath('method.pid').read_text())\n"
            "deadline = time.monotonic() + 30\n"
            "while pathlib.Path(f'/proc/{method}').exists() and time.monotonic() < deadline:\n"
            "    time.sleep(0.1)\n"
            "served = isolate.call(isolate.Request(**{**json.loads(sys.argv[1]), 'entry': 'quick:run'}),\n"
            "                      60.0, pathlib.Path(sys.argv[2]))\n"
            "print(json.dumps([pathlib.Path(f'/proc/{method}').exists(), served.status]))\n")
    assert run_script(code, json.dumps(dataclasses.asdict(request)), tmp_path / "scratch") == [False, "ok"]


def _ends(pid: int, seconds: float = 30) -> bool:
    """Whether the process is gone (or a zombie, waiting for its new parent to reap it) within seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z":
            return True
        time.sleep(0.1)
    return False


def test_the_example_plan_is_the_site_plan_and_valid():
    example = plan.read_plan(ROOT / "examples" / "bench.yaml")
    assert {method.entry for method in example.methods} >= {"pcmciplus", "lagged-correlation", "baseline-ranker"}
    assert any(entry.family is not None for entry in example.models) and any(entry.faults for entry in example.models)
    yaml = YAML(typ="safe")
    [(language, shown)] = fenced_blocks(site_page("user-guide/benchmarking.md"))[:1]
    assert language == "yaml"
    shown = yaml.load(shown)
    assert shown == yaml.load((ROOT / "examples" / "bench.yaml").read_text())


def test_the_site_method_runs_from_a_plan(tmp_path):
    blocks = fenced_blocks(site_page("how-to/own-method.md"))
    assert [language for language, _ in blocks] == ["python", "yaml"]
    (_, method_code), (_, methods_yaml) = blocks
    (tmp_path / "mymethods.py").write_text(method_code)
    path = write_plan(tmp_path, GOOD_METHODS)
    path.write_text(path.read_text().replace("methods:\n" + GOOD_METHODS, methods_yaml))
    [method] = plan.read_plan(path).methods
    function = methods.resolve(method.entry, [tmp_path])
    frame = pd.DataFrame(np.random.Generator(np.random.PCG64(1)).normal(size=(50, 5)), columns=list("abcde"))
    truth = TrueGraph(list("abcde"), [Edge("a", "b", 1)])
    estimate = to_estimate(function(frame, context(frame.columns), **method.params), truth)
    assert len(estimate.links) == 8 and {link.lag for link in estimate.links} == {1}


def test_the_console_scripts_are_installed():
    for script, usage in (("brevanta-bench", "--scheduler ADDRESS"), ("brevanta-export", "FORMAT")):
        result = subprocess.run([str(pathlib.Path(sys.executable).parent / script), "--help"],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and usage in result.stdout
