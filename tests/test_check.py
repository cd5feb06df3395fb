"""brevanta-check: each mistake the loader accepts, reported at its line; clean files; the graph."""

import contextlib
import io
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import tomllib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from ruamel.yaml import YAML

import brevanta
from brevanta_tools.model.check import main
from brevanta_tools.model import config as config_module
from brevanta_tools.model.config import TooLarge, compose, read_input, read_text
from brevanta_tools.model.graph import Edge, model_nodes, read_graph
from helpers import EXAMPLES

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Line numbers: 1 load, 4 wet, 6 type, 8 lower_bound, 10 terms, 12 variables, 13 dependencies, 14 lag 0.
BASE = """\
load:
  kernel: {type: uniform, sample_domain: [0, 1]}
  dependencies:
wet:
  kernel:
    type: linear
    sample_domain: [0, 1]
    lower_bound: 0
    upper_bound: 1
    terms:
      - value: 1
        variables: {0: [load]}
  dependencies:
    0: [load]
"""
COUNT = """\
pages:
  kernel:
    type: poisson
    limit: {value: 12, variables: {1: [queu]}}
    terms: [{value: 1, indicators: [{type: greater_than_variable, variable: {1: laod}, threshold: {2: lod}}]}]
  dependencies:
"""


def edit(old: str, new: str, text: str = BASE) -> str:
    assert text.count(old) == 1
    return text.replace(old, new)


# (id, text, strict, exit status, [(line, message fragment) that must be reported])
BROKEN = [
    ("misspelled-key", edit("    upper_bound: 1\n", "    upper_bound: 1\n    nosie: 0.2\n"), False, 1,
     [(10, "node 'wet': kernel: unknown key 'nosie' (did you mean 'noise'?)")]),
    ("misspelled-term-key", edit("variables: {0", "varaibles: {0"), False, 1,
     [(12, "node 'wet': kernel.terms[0]: unknown key 'varaibles' (did you mean 'variables'?)"),
      (14, "warning: node 'wet': dependencies: lists 'load' under lag 0, but the kernel never reads it")]),
    ("misspelled-node-key", edit("  dependencies:\n    0", "  dependecies:\n    0"), False, 1,
     [(4, "node 'wet': 'dependencies' is a required property"),
      (13, "node 'wet': unknown key 'dependecies' (did you mean 'dependencies'?)")]),
    ("misspelled-type", edit("type: linear", "type: Linear"), False, 1,
     [(6, "node 'wet': kernel.type: 'Linear' is not one of ['constant', "),
      (1, "the loader refuses the file: Kernel type not supported: Linear")]),
    ("missing-required-key", edit("    lower_bound: 0\n", ""), False, 1,
     [(5, "node 'wet': kernel: 'lower_bound' is a required property"),
      (1, "the loader refuses the file: LinearKernel must contain 'lower_bound'")]),
    ("misspelled-term-parent", edit("variables: {0: [load]}", "variables: {0: [lod]}"), False, 1,
     [(12, "node 'wet': kernel.terms[0].variables: 'lod' is not a node")]),
    ("misspelled-row-parent", edit("    0: [load]", "    0: [lod]"), False, 1,
     [(14, "node 'wet': dependencies: 'lod' is not a node"),
      (12, "node 'wet': kernel.terms[0].variables: reads 'load' at lag 0, but dependencies do not list it "
           "under lag 0")]),
    ("read-missing-from-row", edit("  dependencies:\n    0: [load]\n", "  dependencies:\n"), False, 1,
     [(12, "node 'wet': kernel.terms[0].variables: reads 'load' at lag 0, but dependencies do not list it "
           "under lag 0")]),
    ("read-under-another-lag", edit("    0: [load]", "    1: [load]"), False, 1,
     [(12, "reads 'load' at lag 0, but dependencies do not list it under lag 0"),
      (14, "warning: node 'wet': dependencies: lists 'load' under lag 1, but the kernel never reads it")]),
    ("row-parent-never-read", edit("    0: [load]", "    0: [load]\n    1: [wet]"), False, 0,
     [(15, "warning: node 'wet': dependencies: lists 'wet' under lag 1, but the kernel never reads it")]),
    ("row-parent-never-read-strict", edit("    0: [load]", "    0: [load]\n    1: [wet]"), True, 1,
     [(15, "warning: node 'wet': dependencies: lists 'wet' under lag 1, but the kernel never reads it")]),
    ("terms-never-evaluated", edit("sample_domain: [0, 1]}", "sample_domain: [0, 1], terms: [{value: 1}]}"),
     True, 1, [(2, "warning: node 'load': kernel.terms: a uniform kernel never evaluates its terms")]),
    ("negative-lag-in-term", edit("variables: {0: [load]}", "variables: {0: [load], -1: [wet]}"), False, 1,
     [(12, "node 'wet': kernel.terms[0].variables: negative lag -1: a later time step, which is never there when "
           "the node is drawn")]),
    ("negative-lag-in-row", edit("    0: [load]", "    0: [load]\n    -2: [load]"), False, 1,
     [(15, "node 'wet': dependencies: negative lag -2: a later time step")]),
    ("node-defined-twice", BASE + "load:\n  kernel: {type: constant, value: 1}\n  dependencies:\n", False, 1,
     [(15, "node 'load' is defined twice (first at line 1); the loader merges the dependency rows and keeps "
           "the later kernel")]),
    ("key-written-twice", edit("    lower_bound: 0\n", "    lower_bound: 0\n    lower_bound: -1\n"), False, 1,
     [(9, "node 'wet': kernel: key 'lower_bound' is written twice (first at line 8)")]),
    ("lag-written-twice", edit("    0: [load]", "    0: [load]\n    00: [wet]"), False, 1,
     [(15, "node 'wet': dependencies: lag 00 is lag 0, written before at line 14")]),
    ("same-step-cycle", edit("  kernel: {type: uniform, sample_domain: [0, 1]}\n  dependencies:\n",
                             "  kernel: {type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 1,"
                             " terms: [{variables: {0: [wet]}}]}\n  dependencies: {0: [wet]}\n"), False, 1,
     [(1, "node 'load': same-step cycle: load -> wet -> load (each node reads the next at lag 0)"),
      (1, "the loader refuses the file: Same-step dependencies form a cycle; nodes left unplaced: load, wet")]),
    ("self-read-at-lag-0", edit("{0: [load]}", "{0: [load, wet]}"), False, 1,
     [(4, "node 'wet': same-step cycle: wet -> wet (each node reads the next at lag 0)")]),
    ("names-in-indicators-and-limit", BASE + COUNT, False, 1,
     [(18, "node 'pages': kernel.limit.variables: 'queu' is not a node"),
      (19, "node 'pages': kernel.terms[0].indicators[0].variable: 'laod' is not a node"),
      (19, "node 'pages': kernel.terms[0].indicators[0].threshold: 'lod' is not a node")]),
    ("needed-value-before-the-warm-up", BASE + COUNT.replace("{1: [queu]}", "{7: [wet]}").replace(
        "{1: laod}, threshold: {2: lod}", "{6: load}, threshold: {9: wet}").replace("  dependencies:\n", (
            "  dependencies: {6: [load], 7: [wet], 9: [wet]}\n")), False, 1,
     [(18, "node 'pages': kernel.limit.variables: lag 7 reaches before the 6 warm-up steps, so the first main "
           "step finds no value of 'wet' and the run fails"),
      (19, "node 'pages': kernel.terms[0].indicators[0].threshold: lag 9 reaches before the 6 warm-up steps")]),
    ("threshold-of-the-wrong-form", edit("      - value: 1\n", "      - value: 1\n        indicators: [{type: "
                                         "equal_to, variable: {0: load}, threshold: {0: load}}]\n"), False, 1,
     [(12, "node 'wet': kernel.terms[0].indicators[0].threshold: expected number, found a mapping")]),
    ("row-as-a-name", edit("  dependencies:\n    0: [load]\n", "  dependencies: load\n"), False, 1,
     [(13, "node 'wet': dependencies: expected object or array or null, found string 'load'")]),
    ("lag-that-is-no-integer", edit("    0: [load]", "    0: [load]\n    one: [wet]"), False, 1,
     [(15, "node 'wet': dependencies: key 'one' is not an integer lag"),
      (15, "the loader refuses the file: yaml-cpp: error at line 15, column 5: bad conversion")]),
    ("loader-refusal", edit("sample_domain: [0, 1]}", "sample_domain: [0, 1], probs: [1, 1, 1]}"), False, 1,
     [(1, "the loader refuses the file: UniformKernel 'probs' has 3 weights but 'sample_domain' has only 2 "
          "elements")]),
    ("not-yaml", edit("    lower_bound: 0\n", "    lower_bound: [0\n"), False, 1,
     [(9, "while parsing a flow sequence: expected ',' or ']', but got ':'"),
      (9, "the loader refuses the file: yaml-cpp: error at line 9, column 16: end of sequence flow not found")]),
    ("alias-inside-its-anchor", "a: &x\n  kernel: *x\n  dependencies:\n", False, 1,
     [(1, "an alias refers to its anchor from inside it"),
      (1, "the loader refuses the file: Configuration expands through aliases to more than")]),
    ("second-document", BASE + "---\nrain:\n  kernel: {type: constant, value: 1}\n  dependencies:\n", False, 1,
     [(15, "expected a single document in the stream: but found another document")]),
    ("root-sequence", "- load\n- wet\n", False, 1,
     [(1, "the file must be a mapping from node name to node section, found a sequence")]),
]


def reported(output: str, path: str) -> list[tuple[int, str]]:
    lines = output.splitlines()
    assert all(line.startswith(f"{path}:") for line in lines), output
    return [(int(line.split(":")[1]), line.split(":", 2)[2].strip()) for line in lines]


TOLERATED = pytest.mark.loader_tolerates("the mistakes that the checker must find")


@pytest.mark.parametrize("text, strict, status, expected", [case[1:] for case in BROKEN],
                         ids=[case[0] for case in BROKEN])
@TOLERATED
def test_broken_files(config, capsys, text, strict, status, expected):
    path = config(text)
    assert main([path, *(["--strict"] if strict else [])]) == status
    found = reported(capsys.readouterr().out, path)
    for line, fragment in expected:
        assert any(at == line and fragment in message for at, message in found), (line, fragment, found)


@pytest.mark.parametrize("lag, fails", [(6, False), (7, True)])
def test_needed_value_before_the_warm_up_fails_the_run(config, capsys, lag, fails):
    path = config(BASE + f"""\
pages:
  kernel: {{type: poisson, limit: {{value: 12, variables: {{{lag}: [wet]}}}}}}
  dependencies: {{{lag}: [wet]}}
""")
    assert main([path]) == fails
    assert ("reaches before the 6 warm-up steps" in capsys.readouterr().out) == fails
    if fails:
        with pytest.raises(IndexError, match="^unordered_map::at: key not found$"):
            brevanta.Ostrane(path).run(0)
    else:
        assert len(brevanta.Ostrane(path).run(0)) == 7


@TOLERATED
def test_file_that_is_not_utf8(config, capsys):
    path = config(BASE.encode() + b"w\xffrm:\n  kernel: {type: constant, value: 1}\n  dependencies:\n")
    assert main([path]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert f"{path}:15: the file is not UTF-8 text" in lines
    # The loader refuses the name too, naming the byte and the node.
    assert any("can't decode byte 0xff in position 1" in line and "w\\xffrm" in line for line in lines)


@TOLERATED
def test_problems_come_in_line_order_once_each(config, capsys):
    path = config(edit("variables: {0: [load]}", "variables: {0: [lod], 1: [lod]}"))
    assert main([path]) == 1
    assert capsys.readouterr().out == (
        f"{path}:12: node 'wet': kernel.terms[0].variables: 'lod' is not a node\n" * 2
        + f"{path}:14: warning: node 'wet': dependencies: lists 'load' under lag 0, but the kernel never reads it\n"
    )


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda path: path.name)
def test_examples_are_clean(path, capsys):
    assert path.read_text().startswith("# yaml-language-server: $schema=../schema/brevanta.schema.json\n")
    assert main([str(path), "--strict"]) == 0
    assert capsys.readouterr() == ("", "")


def test_exit_status_2_for_unreadable_files_and_usage(config, tmp_path, capsys):
    broken = config(edit("type: linear", "type: Linear"))
    assert main([str(tmp_path / "missing.yaml"), broken]) == 2
    out, err = capsys.readouterr()
    assert err == f"brevanta-check: {tmp_path / 'missing.yaml'}: cannot read: No such file or directory\n"
    assert f"{broken}:6:" in out
    assert main([str(tmp_path)]) == 2
    for usage in ([], ["--graph", broken, broken], ["--frobnicate", broken]):
        with pytest.raises(SystemExit) as raised:
            main(usage)
        assert raised.value.code == 2
    assert "usage: brevanta-check" in capsys.readouterr().err


def test_graph_option_prints_the_true_graph(config, capsys):
    path = config(BASE)
    assert main(["--graph", path]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    assert json.loads(out) == {"nodes": ["load", "wet"], "edges": [{"parent": "load", "child": "wet", "lag": 0}]}


def test_graph_to_a_reader_that_stops_early(config):
    # As `brevanta-check --graph FILE | head -0`: the pipe is closed before anything is written.
    script = pathlib.Path(sys.executable).parent / "brevanta-check"
    with subprocess.Popen([script, "--graph", config(BASE)], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        process.stdout.close()
        _, err = process.communicate(timeout=60)
    assert process.returncode == 0 and err == b""


def test_graph_option_refuses_files_with_problems(config, capsys):
    path = config(edit("    0: [load]", "    0: [lod]"))
    assert main(["--graph", path]) == 1
    out, err = capsys.readouterr()
    assert out == "" and f"{path}:14: node 'wet': dependencies: 'lod' is not a node" in err


def printed_rows(sim: brevanta.Ostrane, names: list[str], capfd) -> set[Edge]:
    edges = set()
    for name in names:
        sim.print_dependencies(name)
        # An empty row's heading is not flushed by itself: a not-found line (here
        # two lines, for a name that is a newline) flushes it.
        sim.print_dependencies("\n")
        lines = capfd.readouterr().out.splitlines()
        assert lines[0] == f"Dependencies for {name}:" and lines[-2:] == ["Key ", " not found in dependencies."]
        for line in lines[1:-2]:
            lag, parents = re.fullmatch(r"  Time step (-?\d+): (.*)", line).groups()
            edges |= {Edge(parent, name, int(lag)) for parent in parents.split()}
    return edges


CLEAN = [
    *EXAMPLES,
    BASE,
    # Every kind of read: indicator variables and thresholds, a positive limit, mixture components.
    BASE + """\
pages:
  kernel:
    type: poisson
    limit: {value: 12, variables: {1: [queued]}}
    terms: [{value: 1, indicators: [{type: greater_than_variable, variable: {1: load}, threshold: {2: wet}}]}]
  dependencies: {1: [queued, load], 2: [wet]}
queued:
  kernel:
    type: mixed
    noise: 0.1
    sample_domain: [0]
    mixed_probs: [1, 1]
    kernels:
      - {type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 12, terms: [{variables: {1: [queued]}}]}
      - type: poisson
        limit: {}
        terms: [{indicators: [{type: equal_to, variable: {0: pages}, threshold: 3}], variables: {0: [wet]}}]
  dependencies:
    0: [pages, wet]
    1: [queued]
""",
]


@pytest.mark.parametrize("source", CLEAN, ids=lambda source: getattr(source, "name", "text"))
def test_graph_of_clean_files_matches_rows_and_module(source, config, capfd):
    path = str(source) if isinstance(source, pathlib.Path) else config(source)
    assert main([path, "--strict"]) == 0
    graph = read_graph(path)
    rows = {Edge(parent.name, node.name, parent.lag) for node in model_nodes(compose(read_text(path)))
            for parent in node.listed()}
    assert set(graph.edges) == rows
    assert set(graph.edges) == printed_rows(brevanta.Ostrane(path), graph.nodes, capfd)


def test_console_script_on_the_environment_path(tmp_path):
    # The installed package must find its schema away from this source tree.
    script = pathlib.Path(sys.executable).parent / "brevanta-check"
    (tmp_path / "bad.yaml").write_text(edit("    upper_bound: 1\n", "    upper_bound: 1\n    nosie: 0.2\n"))
    result = subprocess.run([str(script), "bad.yaml", str(EXAMPLES[0])], cwd=tmp_path, capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stderr) == (1, "")
    assert result.stdout == "bad.yaml:10: node 'wet': kernel: unknown key 'nosie' (did you mean 'noise'?)\n"


def test_pre_commit_hook_runs_the_console_script():
    hooks = YAML(typ="safe").load(ROOT / ".pre-commit-hooks.yaml")
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    (hook,) = hooks
    assert hook["id"] == "brevanta-check" and hook["language"] == "python"
    assert project["scripts"][hook["entry"]] == "brevanta_tools.model.check:main"
    assert hook["additional_dependencies"] == project["optional-dependencies"]["check"]
    assert hook["types"] == ["yaml"]


# Reading: each input once, within the loader's size budget.

CHECKER = [sys.executable, "-m", "brevanta_tools.model.check"]
REFUSED_PROBS = edit("sample_domain: [0, 1]}", "sample_domain: [0, 1], probs: [1, 1, 1]}")
PROBS_REFUSAL = ("1: the loader refuses the file: UniformKernel 'probs' has 3 weights but 'sample_domain' has only 2 "
                 "elements\n")


def run_checker(args, **options):
    """The checker in a child process, which must end within a minute."""
    environment = dict(os.environ, PYTHONPATH=str(ROOT))
    return subprocess.run([*CHECKER, *args], capture_output=True, text=True, timeout=60, env=environment, **options)


@pytest.mark.tools
@pytest.mark.parametrize("how", ["stdin", "process-substitution"])
@TOLERATED
def test_a_stream_gets_every_check_including_the_loaders(config, how):
    path = config(REFUSED_PROBS)
    if how == "stdin":
        done = run_checker(["-"], input=REFUSED_PROBS)
        name = "<stdin>"
    else:
        done = subprocess.run(["bash", "-c", f'"$@" <(cat {shlex.quote(path)})', "bash", *CHECKER], text=True,
                              capture_output=True, timeout=60, env=dict(os.environ, PYTHONPATH=str(ROOT)))
        name = done.stdout.partition(":")[0]
        assert name.startswith("/dev/fd/")
    assert (done.returncode, done.stderr, done.stdout) == (1, "", f"{name}:{PROBS_REFUSAL}")


@pytest.mark.tools
def test_graph_of_standard_input():
    done = run_checker(["--graph", "-"], input=BASE)
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout)["edges"] == [{"parent": "load", "child": "wet", "lag": 0}]


@pytest.mark.tools
@TOLERATED
def test_a_fifo_is_read_once(tmp_path):
    fifo = tmp_path / "config.yaml"
    os.mkfifo(fifo)
    environment = dict(os.environ, PYTHONPATH=str(ROOT))
    with subprocess.Popen([*CHECKER, str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=environment) as child:
        try:
            writer = threading.Thread(target=fifo.write_text, args=(REFUSED_PROBS,))
            writer.start()
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
            # A writer still waiting for a reader is let go.
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(timeout=10)
    assert (child.returncode, err, out) == (1, "", f"{fifo}:{PROBS_REFUSAL}")


@pytest.mark.tools
def test_an_endless_stream_is_refused_past_the_budget():
    done = run_checker(["/dev/zero", str(EXAMPLES[0])])
    assert done.returncode == 2 and done.stdout == ""
    assert re.fullmatch(r"brevanta-check: /dev/zero: cannot read: Configuration file /dev/zero holds more than "
                        r"about \S+ \w+ of YAML; parsing it takes more than about \S+ \w+, "
                        r"about \S+ \w+ is available\n", done.stderr)


def refusals(data: bytes, available: int, how: str, tmp_path, monkeypatch) -> str | None:
    """What reading `data` as a file or through a pipe says, with `available` bytes of memory."""
    monkeypatch.setattr(config_module, "available_memory", lambda: available)
    if how == "file":
        (tmp_path / "c.yaml").write_bytes(data)
        source = str(tmp_path / "c.yaml")
    else:
        read, write = os.pipe()
        threading.Thread(target=lambda: (os.write(write, data), os.close(write)), daemon=True).start()
        source = f"/dev/fd/{read}"
    try:
        assert read_input(source, "c.yaml", streams=True) == data
    except TooLarge as error:
        return str(error)
    finally:
        if how == "pipe":
            os.close(read)
    return None


FLOOR = (64 * 2**20 - 1) // 165  # the largest file the loader parses without looking at the memory


@pytest.mark.tools
@pytest.mark.parametrize("how", ["file", "pipe"])
@pytest.mark.parametrize("size, available, refused", [
    (FLOOR, 0, None),
    (FLOOR + 1, 0, {"file": "holds about 397 KiB of YAML; parsing it takes about 64 MiB, about 0 bytes is available",
                    "pipe": "holds more than about 397 KiB of YAML; parsing it takes more than about 64 MiB, about 0 "
                            "bytes is available"}),
    (2**20, 165 * 2**20, None),
    (2**20 + 1, 165 * 2**20, {"file": "holds about 1.0 MiB of YAML; parsing it takes about 165 MiB, about 165 MiB "
                                      "is available",
                              "pipe": "holds more than about 1.0 MiB of YAML; parsing it takes more than about 165 "
                                      "MiB, about 165 MiB is available"}),
])
def test_size_budget_is_the_loaders(tmp_path, monkeypatch, how, size, available, refused):
    message = refusals(b"#" * size, available, how, tmp_path, monkeypatch)
    assert message == (refused and f"Configuration file c.yaml {refused[how]}")


@pytest.mark.tools
def test_too_large_is_worded_as_the_loader_words_it(tmp_path):
    # In a child whose address space leaves 32 MiB: the loader refuses a 1 MiB file for its size.
    (tmp_path / "big.yaml").write_text("#" * 2**20)
    script = """
import resource, brevanta
from brevanta_tools.model.config import TooLarge, read_input
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 32 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    brevanta.Ostrane("big.yaml")
except MemoryError as error:
    print(error)
try:
    read_input("big.yaml")
except TooLarge as error:
    print(error)
"""
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=str(ROOT)))
    assert done.returncode == 0, done.stderr
    loader, checker = (re.sub(r"about \S+ \w+ is available", "about N is available", line)
                       for line in done.stdout.splitlines())
    assert loader == checker
    assert checker == ("Configuration file big.yaml holds about 1.0 MiB of YAML; parsing it takes about 165 MiB, "
                       "about N is available")
    done = run_checker(["big.yaml"], cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "")


def chain(nodes: int, ring: bool = False) -> str:
    """n0 <- n1 <- ... at lag 0 (each reads the one before); with `ring`, n0 reads the last."""
    first = f"{{0: [n{nodes - 1}]}}" if ring else "{}"
    text = [f"n0:\n  kernel: {{type: linear, sample_domain: [0, 1], lower_bound: 0, upper_bound: 1, terms: "
            f"[{{variables: {first}}}]}}\n  dependencies: {first}\n"]
    text += [f"n{i}:\n  kernel: {{type: linear, sample_domain: [0, 1], lower_bound: 0, upper_bound: 1, terms: "
             f"[{{value: 1, variables: {{0: [n{i - 1}]}}}}]}}\n  dependencies: {{0: [n{i - 1}]}}\n"
             for i in range(1, nodes)]
    return "".join(text)


@pytest.mark.tools
@pytest.mark.parametrize("ring", [False, True], ids=["chain", "ring"])
@TOLERATED
def test_long_same_step_chains(config, ring):
    # Long enough that a search for cycles from each node in turn would take minutes (the
    # checker's speed itself is measured in bench/check.py).
    path = config(chain(10_000, ring))
    done = subprocess.run([*CHECKER, path], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=str(ROOT)))
    if ring:
        cycle = " -> ".join(f"n{i}" for i in [0, *range(9_999, -1, -1)])
        assert done.stdout.startswith(f"{path}:1: node 'n0': same-step cycle: {cycle} (each node reads the next "
                                      "at lag 0)\n")
        assert "the loader refuses the file: Same-step dependencies form a cycle" in done.stdout
        assert done.returncode == 1
    else:
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


# Any input: the example files and the loader's fuzz corpus, mutated.

SEEDS = [path.read_bytes() for path in [*EXAMPLES, *sorted((ROOT / "fuzz" / "corpus").iterdir())]]
# YAML syntax, configuration words and bytes that are no UTF-8 or no YAML.
PIECES = [b":", b": ", b" ", b"\n", b"\n  ", b"\n- ", b"  # note\n", b"- ", b"? ", b"{", b"}", b"[", b"]", b",",
          b"&a ", b"*a", b"!!str ", b"!!null ", b"'", b'"', b"~", b"\t", b"\r\n", b"---\n", b"%YAML 1.1\n---\n",
          b"0x1", b"-1", b"01", b"1e400", b".nan", b"yes", b"kernel:", b"dependencies:", b"type: linear",
          b"terms: [{variables: {0: [a]}}]", b"0: [a]", b"\xff", b"\x00", b"\xef\xbb\xbf"]


@st.composite
def mutated(draw) -> bytes:
    data = draw(st.sampled_from(SEEDS))
    for _ in range(draw(st.integers(0, 4))):
        at = draw(st.integers(0, len(data)))
        change = draw(st.sampled_from(["insert", "delete", "repeat"]))
        if change == "insert":
            data = data[:at] + draw(st.sampled_from(PIECES)) + data[at:]
        elif change == "delete":
            data = data[:at] + data[at + draw(st.integers(1, 40)):]
        else:
            end = data.find(b"\n", at) + 1 or len(data)
            data = data[:end] + data[at:end] + data[end:]
    return data


def loader_accepts(path: str) -> bool:
    try:
        brevanta.Ostrane(path)
    except Exception:  # any refusal alike
        return False
    return True


@pytest.mark.tools
@settings(max_examples=200, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(mutated())
def test_any_input_ends_in_a_verdict_with_lines(data):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "case.yaml")
        with open(path, "wb") as file:
            file.write(data)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main([path])
        lines = out.getvalue().splitlines()
        assert err.getvalue() == ""
        assert all(re.match(rf"{re.escape(path)}:[1-9][0-9]*: \S", line) for line in lines), lines
        assert status == (1 if any(": warning: " not in line for line in lines) else 0)
        if loader_accepts(path):
            assert not any("the loader refuses the file" in line for line in lines)


@pytest.mark.tools
def test_the_loader_checks_the_bytes_read_without_a_copy(config, tmp_path, monkeypatch, capsys):
    path = config(BASE)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    assert main([path]) == 0
    assert capsys.readouterr() == ("", "")


@pytest.mark.tools
@pytest.mark.parametrize("text", [
    "a: " + "[" * 100_000 + "]" * 100_000 + "\n",
    "a: " + "{b: " * 100_000 + "1" + "}" * 100_000 + "\n",
    "a:\n" + "".join(" " * depth + "- \n" for depth in range(2, 2_000, 2)),
], ids=["flow-sequences", "flow-mappings", "block-sequences"])
@TOLERATED
def test_deep_nesting_is_refused_without_a_crash(config, text):
    path = config(text)
    done = run_checker([path])
    assert done.returncode == 1 and done.stderr == ""
    assert f"{path}:1: the document is nested too deeply to read\n" in done.stdout
