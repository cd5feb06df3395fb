"""The companion tools under hostile but realistic use: every destructive or writing operation
stays inside its folder, every file a user gives is read within a bound, every number is
checked before any work, a method call takes what it started with it, and no traceback reaches
the user. Cases that could exhaust memory run in a child process under an address-space limit,
so that a regression fails its test instead of reaching the machine's out-of-memory killer."""

import contextlib
import dataclasses
import io
import json
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time
import zipfile

import numpy as np
import pytest

from brevanta_tools.bench import runner as bench, isolate, manifest, plan
from brevanta_tools import files
from brevanta_tools.model.config import proc_bytes
from brevanta_tools.files import LOCK_NAME, lock_folder, write_atomic, write_folder, write_json
from brevanta_tools.data.sweep import write_table

from test_bench import GOOD_METHODS, _ends, _request, write_plan
from test_sweep import child_env, scheduler, stop  # noqa: F401 (the fixture)

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADROOM = 1 << 30  # of address space above what a capped child maps once it has imported the tools
CHILD_SECONDS = 300
TEMPORARY = re.compile(r"\.brevanta-[0-9a-f]{12}\.part$")

# Run in a fresh interpreter: imports the command's module, caps the address space, then runs
# each case's argument list through the command's main and reports its status and output.
RUN_MAINS = """
import contextlib, importlib, io, json, os, resource, sys

module = importlib.import_module(sys.argv[1])
cases = json.loads(sys.argv[2])
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[3]), resource.RLIM_INFINITY))
results = {}
for name, argv in cases.items():
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = module.main(argv)
        except SystemExit as exit_:
            status = exit_.code
        except BaseException as error:  # what the tests are there to catch
            status = f"raised {type(error).__name__}: {error}"
    results[name] = {"status": status, "out": out.getvalue(), "err": err.getvalue()}
print(json.dumps(results))
"""


def run_mains(module: str, cases: dict[str, list[str]], cwd: pathlib.Path, *, env: dict | None = None) -> dict:
    """Each case's status and output from `module.main(argv)`, all run in one child under the cap."""
    done = subprocess.run([sys.executable, "-c", RUN_MAINS, module, json.dumps(cases), str(HEADROOM)], cwd=cwd,
                          env={**child_env(), **(env or {})}, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_one_line(result: dict, status: int, *fragments: str) -> str:
    """The case ended with `status` and one line of error (after argparse's usage, if any) holding every fragment."""
    assert result["status"] == status, result
    lines = [line for line in result["err"].splitlines() if line and not line.startswith(("usage:", " "))]
    assert len(lines) == 1 and "Traceback" not in result["err"], result["err"]
    for fragment in fragments:
        assert fragment in lines[0], (fragment, lines[0])
    assert len(lines[0]) < 400, lines[0]  # nothing huge is echoed back
    return lines[0]


def fifo(path: pathlib.Path) -> str:
    """A FIFO that nobody writes to: reading it would wait for ever."""
    os.mkfifo(path)
    return str(path)


# ---- hostile inputs, a table per reader ------------------------------------------------------

def npy_header(shape: tuple[int, ...], descr: str = "<f8") -> bytes:
    """The start of a .npy file that announces an array of `shape`."""
    header = f"{{'descr': '{descr}', 'fortran_order': False, 'shape': {shape}, }}"
    header += " " * (118 - len(header)) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode()


def deflate_bomb(path: pathlib.Path, entries: int) -> None:
    """An .npz whose `graph` inflates to `entries` bytes of zeros from a file a thousand times smaller."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("graph.npy", "w", force_zip64=True) as member:
            member.write(npy_header((5, 5, entries // 25), "|u1"))
            zeros = b"\0" * (1 << 24)
            for _ in range(entries // len(zeros)):
                member.write(zeros)


@pytest.fixture(scope="module")
def hostile(tmp_path_factory) -> pathlib.Path:
    """A folder of hostile inputs beside a good model (alarms.yaml) and a good estimate."""
    folder = tmp_path_factory.mktemp("hostile")
    shutil.copy(ROOT / "examples" / "alarms.yaml", folder / "alarms.yaml")
    (folder / "good.json").write_text(json.dumps({"edges": [{"parent": "load", "child": "alarms", "lag": 0}]}))
    (folder / "lag.json").write_text(json.dumps({"edges": [{"parent": "load", "child": "alarms", "lag": 10**9}]}))
    (folder / "huge-lag.json").write_text(json.dumps({"edges": [{"parent": "load", "child": "alarms",
                                                                 "lag": 10**300}]}))
    (folder / "tau.json").write_text(json.dumps({"edges": [], "tau_max": 10**9}))
    (folder / "truth-lag.json").write_text(json.dumps({"nodes": ["a", "b"],
                                                       "edges": [{"parent": "a", "child": "b", "lag": 10**9}]}))
    (folder / "nested.json").write_text("[" * 100_000 + "]" * 100_000)
    (folder / "long-field.csv").write_text("a,b\n" + "x" * 200_000 + ",1\n")
    (folder / "text.npy").write_bytes(b"a text file that someone named .npy")
    np.save(folder / "objects.npy", np.array([{"pickled": True}], dtype=object), allow_pickle=True)
    (folder / "huge.npy").write_bytes(npy_header((100_000, 100_000, 100)))
    (folder / "negative.npy").write_bytes(npy_header((5, -5, 2)))
    deflate_bomb(folder / "bomb.npz", 200 * 2**20)
    whole = io.BytesIO()
    np.savez(whole, graph=np.full((5, 5, 2), "", dtype="<U3"))
    (folder / "truncated.npz").write_bytes(whole.getvalue()[: len(whole.getvalue()) // 2])
    for name in ("zero.json", "zero.csv", "zero.npz", "zero.yaml"):
        (folder / name).symlink_to("/dev/zero")
    fifo(folder / "fifo.yaml")
    fifo(folder / "fifo.json")
    (folder / "folder.yaml").mkdir()
    return folder


SCORE_CASES = {
    # (arguments, the refusal)
    "truth is /dev/zero": (["/dev/zero", "good.json"],
                           "/dev/zero: cannot read: not a regular file but a character device"),
    "truth is a FIFO": (["fifo.json", "good.json"], "fifo.json: cannot read: not a regular file but a FIFO"),
    "truth is a folder": (["folder.yaml", "good.json"], "folder.yaml: cannot read: Is a directory"),
    "configuration truth through /dev/zero": (["zero.yaml", "good.json"], "zero.yaml: cannot read: not a regular"),
    "JSON estimate through /dev/zero": (["alarms.yaml", "zero.json"], "zero.json: cannot read: not a regular"),
    "CSV estimate through /dev/zero": (["alarms.yaml", "zero.csv"], "zero.csv: cannot read: not a regular"),
    "npz estimate through /dev/zero": (["alarms.yaml", "zero.npz"], "zero.npz: cannot read: not a regular"),
    "a link at lag 1e9": (["alarms.yaml", "lag.json"], "lag.json: 5 nodes at lags up to 1,000,000,000 make"),
    "a link at a lag of 301 digits": (["alarms.yaml", "huge-lag.json"], "at lags up to 1.00e+300 make"),
    "tau_max 1e9": (["alarms.yaml", "tau.json"], "tau.json: 5 nodes at lags up to 1,000,000,000 make"),
    "a truth with a link at lag 1e9": (["truth-lag.json", "good.json"], "truth-lag.json: 2 nodes at lags up to"),
    "an .npz that inflates 1000-fold": (["alarms.yaml", "bomb.npz"], "bomb.npz: 5 nodes at lags up to"),
    "an .npy header asking for TiB": (["alarms.yaml", "huge.npy"], "huge.npy: 100,000 nodes at lags up to 99 make"),
    "an .npy header with a negative length": (["alarms.yaml", "negative.npy"],
                                              "negative.npy: the file has shape (5, -5, 2), with a negative"),
    "a truncated .npz": (["alarms.yaml", "truncated.npz"], "truncated.npz: not a .npz archive, or a damaged one"),
    "deeply nested JSON": (["alarms.yaml", "nested.json"],
                           "nested.json: cannot read: the JSON is nested too deeply"),
    "a CSV field over 131,072 characters": (["alarms.yaml", "long-field.csv"],
                                            "long-field.csv: not a CSV summary adjacency (field larger than"),
    "a text file named .npy": (["alarms.yaml", "text.npy"],
                               "text.npy: the file is not an array of numpy's .npy format"),
    "an .npy of pickled objects": (["alarms.yaml", "objects.npy"], "objects.npy: the file holds object values"),
}


@pytest.fixture(scope="module")
def score_results(hostile) -> dict:
    return run_mains("brevanta_tools.scoring.score", {name: arguments for name, (arguments, _) in SCORE_CASES.items()},
                     hostile)


@pytest.mark.parametrize("case", SCORE_CASES)
def test_the_scorer_refuses_hostile_inputs_in_one_line(case, score_results):
    line = assert_one_line(score_results[case], 2, "brevanta-score: ", SCORE_CASES[case][1])
    assert "allow_pickle" not in line


GENERATE_CASES = {
    # (family file text or None, arguments, the refusal); flags win over a family file's knobs
    "--degree 1e308": (None, ["--nodes", "5", "--degree", "1e308"],
                       "brevanta-generate: --degree 1e+308 is out of range"),
    "--strength with a NaN": (None, ["--strength", "0.3..nan"], "--strength must be two finite numbers"),
    "a family strength with a NaN": ("strength: [0.3, .nan]\n", [], "family.yaml:1: strength must be two finite"),
    "a family key written twice": ("nodes: 5\nnodes: 6\n", [],
                                   "family.yaml:2: a key is written twice in one mapping; write it once"),
    "a family number of 301 digits": (f"nodes: 1{'0' * 300}\n", [], "family.yaml:1: nodes: 1.00e+300 is greater than the maximum of 1000000"),
    "a family file that is /dev/zero": (None, ["--family", "/dev/zero"],
                                        "/dev/zero: cannot read: not a regular file but a character device"),
    "a family file that is a FIFO": (None, ["--family", "fifo.yaml"], "fifo.yaml: cannot read: not a regular file"),
    "--schema with a line break": (None, ["--schema", "x\nnodes: {}"], "--schema must be one line of printable text"),
    "--count 1e9": (None, ["--count", "1000000000", "--out", "models"],
                    "argument --count: must be at least 1 and at most"),
    "--seed 2**64": (None, ["--seed", str(2**64)], "argument --seed: must be at least 0 and at most"),
}


@pytest.fixture(scope="module")
def generate_results(hostile, tmp_path_factory) -> dict:
    cases = {}
    for name, (family, arguments, _) in GENERATE_CASES.items():
        folder = tmp_path_factory.mktemp("family")
        if family is not None:
            (folder / "family.yaml").write_text(family)
            arguments = [*arguments, "--family", str(folder / "family.yaml")]
        cases[name] = [*arguments, "--no-calibrate"]
    return run_mains("brevanta_tools.cases.generate", cases, hostile)


@pytest.mark.parametrize("case", GENERATE_CASES)
def test_the_generator_refuses_hostile_knobs_in_one_line(case, generate_results):
    assert_one_line(generate_results[case], 2, GENERATE_CASES[case][2])


FAULT = ["--at", "20", "--duration", "5", "--kind", "shift", "--trial-steps", "200"]
INJECT_CASES = {
    # (arguments, the refusal)
    "--size 1e39": (["alarms.yaml", "--root", "queued", *FAULT, "--size", "1e39"],
                    "brevanta-inject: --size 1e+39: a finite number within single precision"),
    "a shift beyond single precision": (["alarms.yaml", "--root", "queued", *FAULT, "--size", "3e38"],
                                        "node 'queued' would move by"),
    "a configuration that is /dev/zero": (["/dev/zero", "--root", "queued", *FAULT, "--size", "1"],
                                          "/dev/zero: cannot read: not a regular file but a character device"),
    "a configuration that is a FIFO": (["fifo.yaml", "--root", "queued", *FAULT, "--size", "1"],
                                       "fifo.yaml: cannot read: not a regular file but a FIFO"),
    "a kernel type written as a Python tag": (["tagged.yaml", "--root", "x", *FAULT, "--size", "1"],
                                              "node 'x' has a kernel of no type the simulator knows"),
    "--steps 1e12": (["alarms.yaml", "--root", "queued", *FAULT, "--size", "1", "--steps", str(10**12)],
                     "--steps 1,000,000,000,000: a case has from 1 to 2,147,483,641 main steps"),
    "--trial-steps 1e12": (["alarms.yaml", "--root", "queued", *FAULT[:-1], str(10**12), "--size", "1"],
                           "--trial-steps 1,000,000,000,000: a trial run needs from 2 to"),
    "--random 1e9": (["alarms.yaml", "--random", "1000000000", "--seed", "1", "--case", "cases"],
                     "--random 1,000,000,000: at most 10,000 cases"),
    "--roots-rate inf": (["alarms.yaml", "--random", "2", "--seed", "1", "--case", "cases", "--roots-rate", "inf"],
                         "--roots-rate inf: a mean number of further roots"),
    "--out that is a folder": (["alarms.yaml", "--root", "queued", *FAULT, "--size", "1", "--out", "folder.yaml"],
                               "brevanta-inject: folder.yaml: cannot write: Is a directory"),
    # Not a calibration that failed: the memory, which the child's limit makes small.
    "a trial run larger than memory": (
        ["alarms.yaml", "--root", "queued", *FAULT[:-1], "50000000", "--size", "1"],
        "brevanta-inject: not enough memory: simulate(steps=50000000, replicates=1) would hold"),
}


@pytest.fixture(scope="module")
def inject_results(hostile) -> dict:
    (hostile / "tagged.yaml").write_text(
        "x:\n  kernel:\n    type: !!python/name:os.system\n  dependencies:\n")
    return run_mains("brevanta_tools.cases.faults", {name: arguments for name, (arguments, _) in INJECT_CASES.items()},
                     hostile)


@pytest.mark.parametrize("case", INJECT_CASES)
def test_the_injector_refuses_hostile_input_in_one_line(case, inject_results, hostile):
    failed = "memory" in case or "--out" in case  # the work was done; memory or the output failed it
    line = assert_one_line(inject_results[case], 1 if failed else 2, INJECT_CASES[case][1])
    assert "None" not in line
    assert not [name for name in os.listdir(hostile) if TEMPORARY.search(name)]


def test_the_injector_never_writes_through_a_planted_name(hostile, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("mine\n")
    out = tmp_path / "faulted.yaml"
    (tmp_path / ".faulted.yaml.tmp").symlink_to(victim)  # where the injector once wrote its temporary
    from brevanta_tools.cases import faults

    assert faults.main([str(hostile / "alarms.yaml"), "--root", "queued", *FAULT, "--size", "1",
                        "--out", str(out)]) == 0
    assert victim.read_text() == "mine\n" and "brevanta_clock" in out.read_text()
    assert sorted(os.listdir(tmp_path)) == [".faulted.yaml.tmp", "faulted.yaml", "victim.txt"]


PLAN_CASES = {
    # (what replaces what in the test plan (or several such pairs), the line of the refusal, the refusal)
    "timeout .inf": (("  - name: lagged-correlation\n", "  - {name: lagged-correlation, timeout: .inf}\n"), 9,
                     "methods.0.timeout: inf is greater than the maximum of 1000000"),
    "timeout 1e308": (("  - name: lagged-correlation\n", "  - {name: lagged-correlation, timeout: 1e308}\n"), 9,
                      "methods.0.timeout: 1e+308 is greater than the maximum"),
    "timeout .nan": (("  - name: lagged-correlation\n", "  - {name: lagged-correlation, timeout: .nan}\n"), 9,
                     "methods.0.timeout: nan is not a finite number"),
    "scoring alpha .nan": (("alpha: 0.05", "alpha: .nan"), 13, "scoring.alpha: nan is not a finite number"),
    "a built-in method's alpha .nan": (("  - name: lagged-correlation\n",
                                        "  - {name: lagged-correlation, params: {alpha: .nan}}\n"), 9,
                                       "methods.0.params.alpha: nan is not a number between 0 and 1"),
    "steps 1e12": (("steps: 150", "steps: 1e12"), 6, "data.steps: 1000000000000.0 is greater than the maximum"),
    "replicates 1e9": (("replicates: 1", "replicates: 1e9"), 7, "data.replicates: 1000000000.0 is greater than"),
    "seeds.count 1e9": (("files: [alarms.yaml]", "family: {nodes: 5}\n    seeds: {count: 1e9}"), 3,
                        "models.0.seeds.count: 1000000000.0 is greater than the maximum of 100000"),
    "a million datasets": ((("files: [alarms.yaml]\n", "family: {nodes: 5}\n    seeds: {count: 100000}\n"),
                            ("replicates: 1", "replicates: 10")), 8,
                           "the plan asks for 2,000,000 datasets (models and fault cases, times 10 replicates)"),
    "seeds.start 2**64": (("files: [alarms.yaml]", f"family: {{nodes: 5}}\n    seeds: {{start: {2**64}, count: 2}}"),
                          3, "models.0.seeds.start: 1.84e+19 is greater than the maximum"),
    "a method named ../../../../escaped": (("  - name: lagged-correlation\n",
                                            "  - {name: ../../../../escaped, entry: lagged-correlation}\n"), 9,
                                           "'../../../../escaped' is no method name"),
    "a method name with /": (("  - name: lagged-correlation\n", "  - {name: a/b, entry: lagged-correlation}\n"), 9,
                             "'a/b' is no method name"),
    "a plan key written twice": (("replicates: 1", "replicates: 1\n  replicates: 2"), 8,
                                 "a key is written twice in one mapping; write it once"),
    "a model file that is /dev/zero": (("[alarms.yaml]", "[/dev/zero]"), 2,
                                       "/dev/zero: cannot read: not a regular file but a character device"),
    "a model file that is a FIFO": (("[alarms.yaml]", "[fifo.yaml]"), 2, "fifo.yaml: cannot read: not a regular file"),
    "a family file that is /dev/zero": (("files: [alarms.yaml]", "family: /dev/zero\n    seeds: {count: 1}"), 2,
                                        "/dev/zero: cannot read: not a regular file"),
    "a memory limit that is no size": (("  - name: lagged-correlation\n",
                                        "  - {name: lagged-correlation, memory: lots}\n"), 9,
                                       "methods.0.memory: 'lots' is not a size such as 512MiB or 2GiB"),
    "an unknown option of random cases": (("kind: rate, size: 4}", "kind: rate, size: 4}\n      - random: {count: 1, "
                                           "seed: 1, steps: 9}"), 5, "unknown option 'steps'"),
    "a fault past the run": (("at: 60", "at: 150"), 4, "the fault covers steps 150 to 189, past the run's last step"),
    "two files of one model under one name": (("[alarms.yaml]", "[alarms.yaml, copy/alarms.yaml]"), 2,
                                              "alarms.yaml and "),
}


@pytest.fixture(scope="module")
def plan_results(tmp_path_factory) -> dict:
    cases = {}
    for name, (replacements, _, _) in PLAN_CASES.items():
        folder = tmp_path_factory.mktemp("plan")
        path = write_plan(folder, GOOD_METHODS)
        for old, new in replacements if isinstance(replacements[0], tuple) else [replacements]:
            assert old in path.read_text(), name
            path.write_text(path.read_text().replace(old, new))
        (folder / "copy").mkdir()
        shutil.copy(folder / "alarms.yaml", folder / "copy" / "alarms.yaml")
        fifo(folder / "fifo.yaml")
        # Were a plan accepted by mistake, its run would end at once: no scheduler answers here.
        cases[name] = [str(path), "--out", str(folder / "out"), "--scheduler", "tcp://127.0.0.1:1"]
    return run_mains("brevanta_tools.bench.runner", cases, ROOT, env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"})


@pytest.mark.parametrize("case", PLAN_CASES)
def test_a_hostile_plan_is_refused_before_any_work(case, plan_results):
    _, line, message = PLAN_CASES[case]
    result = plan_results[case]
    text = assert_one_line(result, 2, message)
    assert re.match(rf"\S*plan\.yaml:{line}: ", text), text


@pytest.mark.parametrize("given", ["/dev/zero", "a FIFO"])
def test_a_plan_or_a_sweep_configuration_that_is_no_file_is_refused(given, tmp_path):
    path = "/dev/zero" if given == "/dev/zero" else fifo(tmp_path / "fifo.yaml")
    results = {tool: run_mains(module, {given: [path, "--out", str(tmp_path / "out")]}, tmp_path)
               for tool, module in (("bench", "brevanta_tools.bench.runner"), ("sweep", "brevanta_tools.data.sweep"))}
    reason = "not a regular file but " + ("a character device" if given == "/dev/zero" else "a FIFO")
    assert_one_line(results["bench"][given], 2, f"brevanta-bench: {path}: cannot read: {reason}")
    assert_one_line(results["sweep"][given], 2, f"brevanta-sweep: {path}: cannot read: {reason}")
    assert not (tmp_path / "out").exists()


def test_one_model_file_under_several_paths_counts_once(tmp_path):
    path = write_plan(tmp_path, GOOD_METHODS, faults=False)
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.yaml").symlink_to("alarms.yaml")
    path.write_text(path.read_text().replace("[alarms.yaml]", "[alarms.yaml, ./alarms.yaml, sub/../alarms.yaml, "
                                                              "'alarm?.yaml', link.yaml]"))
    [entry] = plan.read_plan(path).models
    assert entry.files == (tmp_path / "alarms.yaml",)


MANIFESTS = {
    "empty": b"",
    "truncated": b'{"format": "brevanta-bench", "version": 1, "files": {"models/a',
    "a list": b'["models/a.yaml"]',
    "a web package's": b'{"files": ["index.js"]}',
    "of another version": b'{"format": "brevanta-bench", "version": 99, "files": {"index.js": "00"}}',
    "with files that are no record": b'{"format": "brevanta-bench", "version": 1, "files": ["index.js"]}',
    "a FIFO": None,
    "/dev/zero": pathlib.Path("/dev/zero"),
}


@pytest.fixture(scope="module")
def manifest_results(tmp_path_factory) -> tuple[dict, dict]:
    """bench --force and export on folders whose manifest.json the bench cannot trust, and the folders."""
    folders, bench_cases, export_cases = {}, {}, {}
    for name, content in MANIFESTS.items():
        folder = tmp_path_factory.mktemp("manifest")
        plan_path = write_plan(folder, GOOD_METHODS)
        out = folder / "out"
        out.mkdir()
        (out / "index.js").write_text("the user's\n")
        (out / "models").mkdir()
        (out / "models" / "a.yaml").write_text("the user's\n")
        if isinstance(content, pathlib.Path):
            (out / "manifest.json").symlink_to(content)
        elif content is None:
            fifo(out / "manifest.json")
        else:
            (out / "manifest.json").write_bytes(content)
        folders[name] = out
        bench_cases[name] = [str(plan_path), "--out", str(out), "--force", "--scheduler", "tcp://127.0.0.1:1"]
        export_cases[name] = [str(out), "tigramite"]
    env = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"}
    return ({"bench": run_mains("brevanta_tools.bench.runner", bench_cases, ROOT, env=env),
             "export": run_mains("brevanta_tools.bench.export", export_cases, ROOT, env=env)}, folders)


@pytest.mark.parametrize("tool", ["bench", "export"])
@pytest.mark.parametrize("case", MANIFESTS)
def test_a_manifest_that_is_not_ours_is_never_trusted(case, tool, manifest_results):
    results, folders = manifest_results
    assert_one_line(results[tool][case], 2, f"brevanta-{tool}: ", "manifest.json")
    out = folders[case]
    # Nothing it names was deleted, and nothing was written.
    assert sorted(os.listdir(out)) == ["index.js", "manifest.json", "models"]
    assert os.listdir(out / "models") == ["a.yaml"]


# ---- destructive paths ---------------------------------------------------------------------

def recorded(path: pathlib.Path) -> str:
    return files.sha256_of(path)


@pytest.mark.parametrize("case", [
    "parent folder", "absolute path", "symlink out", "through a symlinked folder", "outside the layout",
    "changed since", "proven",
])
def test_force_deletes_only_what_the_bench_can_prove_it_wrote(case, tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    (out / "models").mkdir(parents=True)
    elsewhere.mkdir()
    victim = elsewhere / "victim.yaml"
    victim.write_text("the user's\n")
    sha = recorded(victim)
    if case == "parent folder":
        name = "../elsewhere/victim.yaml"
    elif case == "absolute path":
        name = str(victim)
    elif case == "symlink out":
        (out / "models" / "victim.yaml").symlink_to(victim)
        name = "models/victim.yaml"
    elif case == "through a symlinked folder":
        shutil.rmtree(out / "models")
        (out / "models").symlink_to(elsewhere)
        name = "models/victim.yaml"
    else:
        victim = out / ("index.js" if case == "outside the layout" else "models/victim.yaml")
        victim.write_text("the bench's\n")
        sha = recorded(victim)
        name = str(victim.relative_to(out))
        if case == "changed since":
            victim.write_text("the user's now\n")
    kept = manifest.remove_written(out, {name: sha})
    assert victim.exists() == (case != "proven")
    assert kept == ([name] if case in ("symlink out", "through a symlinked folder", "changed since") else [])
    if case == "proven":
        assert not (out / "models").exists()  # a folder of the layout that it left empty


def test_only_temporaries_of_ours_are_cleaned_up(tmp_path):
    out = tmp_path / "out"
    ours = ".scores.parquet.brevanta-0123456789ab.part"
    places = [out, out / "models", out / "data", out / "estimates", out / "exports", out / "exports" / "tigramite"]
    for place in places:
        place.mkdir(parents=True)
        for name in (".notes.part", ".x.0123456789ab.part", ours):
            (place / name).write_text("x")
        (place / ".cache.part").mkdir()
        (place / ours.replace("scores", "folder")).mkdir()
    deeper = out / "models" / "mine"
    deeper.mkdir()
    (deeper / ours).write_text("x")  # not a place where the bench writes
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / ours).write_text("x")
    shutil.rmtree(out / "estimates")
    (out / "estimates").symlink_to(elsewhere)
    bench.remove_leftovers(out)
    for place in places:
        names = set(os.listdir(place))
        if place.name == "estimates":  # a symlink out of the folder: never followed
            assert names == {ours}
        else:
            assert {".cache.part", ".notes.part", ".x.0123456789ab.part"} <= names, place
            assert not [name for name in names if TEMPORARY.search(name)], place
    assert os.listdir(deeper) == [ours]


RUN_SECONDS = 240


def run_bench_command(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "brevanta_tools.bench.runner", *args], cwd=cwd, env=child_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_SECONDS)


def test_a_forced_run_of_another_plan_replaces_only_its_own_files(scheduler, tmp_path):  # noqa: F811
    first = write_plan(tmp_path, GOOD_METHODS, steps=40, faults=False)
    done = run_bench_command(str(first), "--out", "out", "--scheduler", scheduler, "--export", "tigramite",
                             cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    old_exports = os.listdir(out / "exports" / "tigramite")
    # A manifest of ours that names what the bench did not write, as a tampered one might.
    victim = tmp_path / "victim.txt"
    victim.write_text("the user's\n")
    (out / "index.js").write_text("the user's\n")
    (out / "models" / "victim.yaml").symlink_to(victim)
    record = json.loads((out / "manifest.json").read_text())
    record["files"].update({"../victim.txt": recorded(victim), str(victim): recorded(victim),
                            "models/victim.yaml": recorded(victim), "index.js": recorded(out / "index.js")})
    (out / "manifest.json").write_text(json.dumps(record))

    second = tmp_path / "second.yaml"
    second.write_text(first.read_text().replace("steps: 40", "steps: 30"))
    done = run_bench_command(str(second), "--out", "out", "--scheduler", scheduler, "--force", "--export",
                             "tigramite", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert victim.read_text() == (out / "index.js").read_text() == "the user's\n"
    assert (out / "models" / "victim.yaml").is_symlink()
    assert "--force kept 1 files that changed since the earlier run wrote them: models/victim.yaml" in done.stderr
    new_exports = os.listdir(out / "exports" / "tigramite")
    assert len(new_exports) == 1 and new_exports != old_exports and "-t30-" in new_exports[0]
    assert "exported 1 files" in done.stdout
    manifest_now = json.loads((out / "manifest.json").read_text())
    assert manifest_now["format"] == "brevanta-bench" and list(manifest_now["exports"]["tigramite"]) == [
        f"exports/tigramite/{new_exports[0]}"]


def test_an_export_never_replaces_what_it_did_not_write(scheduler, tmp_path, capsys):  # noqa: F811
    from brevanta_tools.bench import export

    write_plan(tmp_path, GOOD_METHODS, steps=40, faults=False)
    done = run_bench_command("plan.yaml", "--out", "out", "--scheduler", scheduler, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert export.main([str(out), "tigramite"]) == 0
    (out / "exports" / "tigramite" / "notes.txt").write_text("the user's\n")
    assert export.main([str(out), "tigramite"]) == 2
    assert "holds notes.txt, which no export recorded in the manifest" in capsys.readouterr().err
    os.unlink(out / "exports" / "tigramite" / "notes.txt")
    assert export.main([str(out), "tigramite"]) == 0  # what it wrote itself it replaces
    data = sorted((out / "data").iterdir())
    data[0].unlink()
    assert export.main([str(out), "tigramite"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"{data[0]}: missing, or not a file inside the folder" in err


def test_a_resumed_run_never_reads_an_output_outside_its_folder(tmp_path):
    """A manifest of ours whose outputs lead to /dev/zero or out of the folder: nothing is reused,
    and nothing is read (reading /dev/zero would never end: the child's bounded wait catches it)."""
    out = tmp_path / "out"
    (out / "models").mkdir(parents=True)
    (out / "models" / "zero.yaml").symlink_to("/dev/zero")
    (tmp_path / "outside.yaml").write_text("x")
    outputs = {"models/zero.yaml": "0" * 64, "../outside.yaml": recorded(tmp_path / "outside.yaml"),
               "/dev/zero": "0" * 64}
    code = textwrap.dedent("""
        import json, pathlib, sys
        from brevanta_tools.bench import runner as bench
        out = pathlib.Path(sys.argv[1])
        plan = bench.Plan(out / "plan.yaml", (), (), sha256="p")
        previous = {"plan": {"sha256": "p"}, "tasks": {"job": {"inputs": {}, "outputs": json.loads(sys.argv[2])}}}
        print(json.dumps([bench.Manifest(out, plan, previous, True).reusable("job", {}) is None]))
    """)
    done = subprocess.run([sys.executable, "-c", code, str(out), json.dumps(outputs)], env=child_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [True]


# ---- the lock ------------------------------------------------------------------------------

HOLD_LOCK = """
import pathlib, sys, time
from brevanta_tools.files import lock_folder
with lock_folder(pathlib.Path(sys.argv[1]), "brevanta-bench"):
    print("locked", flush=True)
    time.sleep(600)
"""


def test_a_second_run_on_a_locked_folder_is_refused_at_once_naming_the_holder(tmp_path, capsys):
    from brevanta_tools.bench import export
    from brevanta_tools.cases import generate
    from brevanta_tools.data import sweep

    out = tmp_path / "out"
    out.mkdir()
    (out / "manifest.json").write_text(json.dumps({"format": "brevanta-bench", "version": 1, "files": {}}))
    path = write_plan(tmp_path, GOOD_METHODS)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(out)], env=child_env(), stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    with holder, contextlib.ExitStack() as stack:
        stack.callback(stop, holder)
        assert holder.stdout.readline().strip() == "locked"
        runs = {
            "bench": lambda: bench.main([str(path), "--out", str(out), "--scheduler", "tcp://127.0.0.1:1"]),
            "generate": lambda: generate.main(["--nodes", "5", "--no-calibrate", "--out", str(out)]),
            "sweep": lambda: sweep.main([str(tmp_path / "alarms.yaml"), "--out", str(out), "--workers", "1"]),
            "export": lambda: export.main([str(out), "tigramite"]),
        }
        for tool, run in runs.items():
            start = time.monotonic()
            assert run() == 2, tool
            assert time.monotonic() - start < 10, tool
            err = capsys.readouterr().err
            assert re.fullmatch(rf"brevanta-{tool}: {re.escape(str(out))}: in use by brevanta-bench \(pid "
                                rf"{holder.pid} on {re.escape(os.uname().nodename)}, since [-\d: ]+\); wait for it "
                                r"to end, or choose another folder\n", err), err
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait(timeout=30)
    assert (out / LOCK_NAME).exists()  # left by the killed holder, and no obstacle
    with lock_folder(out, "brevanta-generate"):
        assert "brevanta-generate (pid" in (out / LOCK_NAME).read_text()
    assert not (out / LOCK_NAME).exists()


# ---- method calls --------------------------------------------------------------------------

STARTS_PROCESSES = """\
import os, pathlib, subprocess, sys, time
from joblib import Parallel, delayed

def run(data, context):
    sleeper = [sys.executable, "-c", "import time; time.sleep(600)"]
    pids = [subprocess.Popen(sleeper).pid, subprocess.Popen(sleeper, start_new_session=True).pid]
    reader, writer = os.pipe()
    if os.fork() == 0:  # a daemon: forks again and leaves for a session of its own
        os.setsid()
        if os.fork() == 0:
            os.write(writer, f"{os.getpid()}\\n".encode())
            time.sleep(600)
        os._exit(0)
    pids.append(int(os.read(reader, 100)))
    pids += Parallel(n_jobs=2, backend="loky")(delayed(os.getpid)() for _ in range(4))
    pathlib.Path(__file__).with_name("started.pids").write_text(" ".join(map(str, pids)))
    if HANG:
        time.sleep(600)
    return {"edges": []}
"""


@pytest.mark.parametrize("how", ["returns", "times out"])
def test_everything_a_method_call_started_ends_with_it(how, tmp_path):
    request = _request(tmp_path, f"HANG = {how == 'times out'}\n" + STARTS_PROCESSES)
    outcome = isolate.call(request, 20.0 if how == "times out" else 120.0, tmp_path / "scratch")
    assert outcome.status == ("timeout" if how == "times out" else "ok"), outcome
    pids = [int(pid) for pid in (tmp_path / "started.pids").read_text().split()]
    assert len(set(pids)) >= 4  # a child, one in its own session, a daemon, and the pool's workers
    assert [pid for pid in set(pids) if not _ends(pid)] == []


CHATTY_CALL = """
import json, os, pathlib, resource, sys
from brevanta_tools.bench import isolate
from brevanta_tools.model.config import proc_bytes

request = isolate.Request(**json.loads(sys.argv[1]))
scratch = pathlib.Path(sys.argv[2])
quiet = isolate.Request(**{**json.loads(sys.argv[1]), "entry": "quiet:run"})
assert isolate.call(quiet, 60.0, scratch).status == "ok"  # the server starts, with its own address space
before = proc_bytes("/proc/self/status", "VmHWM:")
server_before = isolate.server_peak_memory()
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.RLIM_INFINITY))
outcome = isolate.call(request, 120.0, scratch)
print(json.dumps({"status": outcome.status, "error": outcome.error,
                  "grew": proc_bytes("/proc/self/status", "VmHWM:") - before,
                  "server_grew": isolate.server_peak_memory() - server_before}))
"""


def test_a_method_that_prints_a_gigabyte_leaves_a_bounded_tail(tmp_path):
    request = _request(tmp_path, (
        "import os, sys\n"
        "def run(data, context):\n"
        "    line = b'x' * 1023 + b'\\n'\n"
        "    for _ in range(1 << 20):\n"
        "        os.write(1, line)\n"
        "    print('the last words', file=sys.stderr, flush=True)\n"
        "    os._exit(3)\n"))
    (tmp_path / "quiet.py").write_text("def run(data, context):\n    return {'edges': []}\n")
    done = subprocess.run([sys.executable, "-c", CHATTY_CALL, json.dumps(dataclasses.asdict(request)),
                           str(tmp_path / "scratch")], env=child_env(), capture_output=True, text=True,
                          timeout=CHILD_SECONDS)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["status"] == "crashed"
    assert result["error"] == "the method's process ended (exit status 3) without a result: the last words"
    assert result["grew"] < 64 << 20 and result["server_grew"] < 64 << 20, result


def test_a_memory_limit_gives_the_status_out_of_memory(tmp_path):
    request = _request(tmp_path, (
        "import numpy as np\n"
        "def run(data, context):\n"
        "    return np.ones((1 << 30) // 8)\n"))
    outcome = isolate.call(dataclasses.replace(request, memory=64 << 20), 120.0, tmp_path / "scratch")
    assert outcome.status == "out of memory", outcome
    assert outcome.error.startswith("MemoryError: ") and outcome.error.endswith("its memory limit is about 64 MiB")
    fine = _request(tmp_path, "import numpy as np\ndef run(data, context):\n    return np.ones((1, 1, 1), bool)\n")
    assert isolate.call(dataclasses.replace(fine, memory=64 << 20), 120.0, tmp_path / "scratch").status == "ok"


def test_a_plan_s_memory_limit_is_a_size(tmp_path):
    assert [plan.parse_size(text) for text in ("512MiB", "2GiB", " 1.5 GB ", 1 << 20, "300")] == [
        512 << 20, 2 << 30, 1_500_000_000, 1 << 20, 300]
    path = write_plan(tmp_path, "  - {name: lagged-correlation, memory: 2GiB}\n", faults=False)
    assert [method.memory for method in plan.read_plan(path).methods] == [2 << 30]


# ---- every reader a user feeds, under any input ------------------------------------------------

PROPERTY = """
import os, pathlib, resource, sys
sys.path.insert(0, sys.argv[3])
import reader_properties
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[4]), resource.RLIM_INFINITY))
reader_properties.main(pathlib.Path(sys.argv[1]), sys.argv[2])
"""


@pytest.mark.parametrize("reader", ["plan", "family", "json", "csv", "npy", "npz"])
def test_a_reader_answers_any_input_in_one_line_within_bounded_memory(reader, tmp_path):
    shutil.copy(ROOT / "examples" / "alarms.yaml", tmp_path / "alarms.yaml")
    fifo(tmp_path / "fifo.yaml")
    done = subprocess.run([sys.executable, "-c", PROPERTY, str(tmp_path), reader, str(ROOT / "tests"), str(HEADROOM)],
                          env=child_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=CHILD_SECONDS)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-5000:]


# ---- writing: a full disk, a read-only folder, a file for a folder, the umask -------------------------

@pytest.fixture(scope="module")
def finished(scheduler, tmp_path_factory) -> pathlib.Path:  # noqa: F811
    """The folder of a small finished bench run."""
    folder = tmp_path_factory.mktemp("finished")
    write_plan(folder, GOOD_METHODS, steps=40, faults=False)
    done = run_bench_command("plan.yaml", "--out", "out", "--scheduler", scheduler, cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder


# Each tool writes into $DISK, a small tmpfs of a mount namespace of its own, which is full (the
# filler took what was left) or read-only. Then the tool's status, its output and every name on
# the disk are kept.
ON_SMALL_DISK = """
mount -t tmpfs -o size=1m brevanta-test "$DISK" || exit 99
cp -r "$PREPARED"/. "$DISK"/
if [ "$HOW" = full ]; then cat /dev/zero >"$DISK/filler" 2>/dev/null; else mount -o remount,ro "$DISK"; fi
cd "$DISK" && "$PYTHON" -m "$@" >"$RESULTS/out" 2>"$RESULTS/err"
echo $? >"$RESULTS/status"
find "$DISK" -mindepth 1 -printf '%P\\n' | sort >"$RESULTS/names"
"""
DISK_CASES = {
    "inject --out": (["brevanta_tools.cases.faults", "alarms.yaml", "--root", "queued", *FAULT, "--size", "1", "--out",
                      "faulted.yaml"], 1, "brevanta-inject: faulted.yaml: cannot write: "),
    "generate --out": (["brevanta_tools.cases.generate", "--nodes", "5", "--no-calibrate", "--out", "models"], 1,
                       "brevanta-generate: models"),
    "bench": (["brevanta_tools.bench.runner", "plan.yaml", "--out", "out", "--workers", "1"], 1, None),
    "export": (["brevanta_tools.bench.export", "out", "tigramite"], 1, "brevanta-export: "),
}


@pytest.mark.parametrize("how", ["full", "read-only"])
@pytest.mark.parametrize("case", DISK_CASES)
def test_a_disk_that_takes_nothing_gives_one_line_and_leaves_nothing_behind(case, how, finished, tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a small tmpfs needs root and unshare")
    arguments, status, message = DISK_CASES[case]
    prepared, results, disk = tmp_path / "prepared", tmp_path / "results", tmp_path / "disk"
    for folder in (prepared, results, disk):
        folder.mkdir()
    write_plan(prepared, GOOD_METHODS, steps=40, faults=False)
    if case == "export":
        shutil.copytree(finished / "out", prepared / "out")
    before = subprocess.run(["find", str(prepared), "-mindepth", "1", "-printf", "%P\\n"], capture_output=True,
                            text=True, check=True).stdout.split()
    process = subprocess.Popen(
        ["unshare", "-m", "sh", "-c", ON_SMALL_DISK, "sh", *arguments], cwd=tmp_path,
        env={**child_env(), "DISK": str(disk), "PREPARED": str(prepared), "RESULTS": str(results), "HOW": how,
             "PYTHON": sys.executable},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    with process, contextlib.ExitStack() as stack:
        stack.callback(stop, process)
        _, stderr = process.communicate(timeout=RUN_SECONDS)
    if process.returncode == 99:
        pytest.skip(f"cannot mount a tmpfs in a new mount namespace: {stderr.strip()}")
    assert process.returncode == 0, stderr
    err = (results / "err").read_text()
    lines = [line for line in err.replace("\r", "\n").splitlines() if line and "%|" not in line]
    reason = "No space left on device" if how == "full" else "Read-only file system"
    assert "Traceback" not in err, err
    names = (results / "names").read_text().split()
    assert not [name for name in names if TEMPORARY.search(name)], names
    # Nothing but the folders of the output's layout, if anything.
    layout = {"bench": {"out", "out/models", "out/data", "out/estimates"}, "export": {"out/exports"}}
    assert set(names) - {"filler"} <= set(before) | layout.get(case, set()), names
    if case == "bench" and how == "full":
        # The run goes as far as it can and says where it stopped, in its summary.
        out = (results / "out").read_text()
        assert int((results / "status").read_text()) == 1
        assert re.search(rf"stopped: \S+: {reason}", out) and "failed:" in out, out
        assert [line for line in lines if line.startswith("brevanta-bench")] == [], lines
        return
    expected = message or "brevanta-bench: "
    # An output folder that cannot be made is refused before any work; an output the work fails to write fails it.
    unmade = how == "read-only" and case in ("bench", "generate --out")
    assert int((results / "status").read_text()) == (2 if unmade else status), err
    assert len(lines) == 1 and lines[0].startswith(expected) and lines[0].endswith(reason), lines


@pytest.mark.parametrize("tool", ["bench", "generate", "sweep"])
def test_an_out_that_is_a_file_is_refused_in_one_line(tool, tmp_path, capsys):
    from brevanta_tools.cases import generate
    from brevanta_tools.data import sweep

    path = write_plan(tmp_path, GOOD_METHODS)
    out = tmp_path / "taken"
    out.write_text("the user's\n")
    runs = {"bench": lambda: bench.main([str(path), "--out", str(out), "--scheduler", "tcp://127.0.0.1:1"]),
            "generate": lambda: generate.main(["--nodes", "5", "--no-calibrate", "--out", str(out)]),
            "sweep": lambda: sweep.main([str(tmp_path / "alarms.yaml"), "--out", str(out)])}
    assert runs[tool]() == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(f"brevanta-{tool}: ") and str(out) in err, err
    assert out.read_text() == "the user's\n"


@pytest.mark.parametrize("umask", [0o022, 0o027])
def test_files_are_written_with_the_user_s_umask(umask, tmp_path):
    import pyarrow as pa

    old = os.umask(umask)
    try:
        write_atomic(tmp_path / "a.bin", b"x")
        write_json(tmp_path / "b.json", {"x": 1})
        write_folder(tmp_path / "folder", lambda folder: (folder / "c.txt").write_text("x"))
        write_table(pa.table({"x": [1]}), tmp_path / "d.parquet")
    finally:
        os.umask(old)
    modes = {path.name: stat.S_IMODE(path.stat().st_mode) for path in tmp_path.rglob("*")}
    assert modes == {"a.bin": 0o666 & ~umask, "b.json": 0o666 & ~umask, "d.parquet": 0o666 & ~umask,
                     "folder": 0o777 & ~umask, "c.txt": 0o666 & ~umask}


# ---- Ctrl-C --------------------------------------------------------------------------------

SLOW_METHODS = "  - name: slow\n    entry: usermethods:slow\n    params: {seconds: 120}\n"


@pytest.mark.parametrize("tool", ["generate", "inject", "bench"])
def test_ctrl_c_ends_a_command_in_one_line_with_status_130(tool, tmp_path):
    write_plan(tmp_path, SLOW_METHODS, steps=40, faults=False)
    commands = {
        "generate": ["brevanta_tools.cases.generate", "--nodes", "1000", "--count", "3", "--out", "models"],
        "inject": ["brevanta_tools.cases.faults", "alarms.yaml", "--root", "queued", "--at", "20", "--duration", "5",
                   "--kind", "shift", "--size", "1", "--trial-steps", "20000000"],
        "bench": ["brevanta_tools.bench.runner", "plan.yaml", "--out", "out", "--workers", "1"],
    }
    # What shows the work under way: the generator has locked its folder; the injector's trial run
    # fills its 400 MB array; a method call works in a temporary folder of its own.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    under_way = {
        "generate": lambda child: (tmp_path / "models" / LOCK_NAME).exists(),
        "inject": lambda child: (proc_bytes(f"/proc/{child.pid}/status", "VmRSS:") or 0) > 200 * 2**20,
        "bench": lambda child: bool(list(scratch.glob("brevanta-*"))),
    }[tool]
    with subprocess.Popen([sys.executable, "-m", *commands[tool]], cwd=tmp_path,
                          env={**child_env(), "TMPDIR": str(scratch)}, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True) as child:
        with contextlib.ExitStack() as stack:
            stack.callback(stop, child)
            deadline = time.monotonic() + RUN_SECONDS
            while not under_way(child):
                assert child.poll() is None and time.monotonic() < deadline, child.communicate()
                time.sleep(0.05)
            time.sleep(0.5)
            os.killpg(child.pid, signal.SIGINT)  # as a terminal sends it: to the whole process group
            _, err = child.communicate(timeout=120)
    lines = [line for line in err.replace("\r", "\n").splitlines() if line.strip() and "%|" not in line]
    assert child.returncode == 130 and "Traceback" not in err, err
    assert lines[-1] == f"brevanta-{tool}: interrupted" and len(lines) == (2 if tool == "bench" else 1), lines
    assert not [path for path in tmp_path.rglob("*") if TEMPORARY.search(path.name) or path.name == LOCK_NAME]
