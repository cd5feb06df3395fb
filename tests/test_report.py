"""print_dependencies: one node's dependency row on the process's standard output."""

import contextlib
import io

import pytest

import brevanta

CONFIG = """\
c:
  kernel: {type: constant, value: 1}
  dependencies:
    1: [c]
    0: [a, b]
a:
  kernel: {type: constant, value: 1}
  dependencies: {}
b:
  kernel: {type: constant, value: 1}
  dependencies: {3: [a, a], -1: [c], 0: [], -12: [x y, é]}
"""


@pytest.fixture
def sim(config):
    return brevanta.Ostrane(config(CONFIG))


@pytest.mark.parametrize(
    "name, output",
    [
        ("c", "Dependencies for c:\n  Time step 0: a b \n  Time step 1: c \n"),
        # Negative lags first; a lag without names keeps its line; duplicates stay.
        ("b", "Dependencies for b:\n  Time step -12: x y é \n  Time step -1: c \n  Time step 0: \n"
              "  Time step 3: a a \n"),
        ("x", "Key x not found in dependencies.\n"),
        ("C", "Key C not found in dependencies.\n"),
        ("c ", "Key c  not found in dependencies.\n"),
        (" c", "Key  c not found in dependencies.\n"),
        ("", "Key  not found in dependencies.\n"),
        ("x y", "Key x y not found in dependencies.\n"),
    ],
    ids=["example", "lag-order", "unknown", "case", "trailing-blank", "leading-blank", "empty", "parent-only"],
)
def test_report_bytes(sim, capfd, name, output):
    sim.print_dependencies(name)
    assert capfd.readouterr() == (output, "")


def test_empty_row_prints_its_heading_only(sim, capfd):
    sim.print_dependencies("a")
    # The heading of an empty row is not flushed by itself; the flush of the
    # next report carries it out, in order.
    sim.print_dependencies("c")
    assert capfd.readouterr().out == "Dependencies for a:\nDependencies for c:\n  Time step 0: a b \n  Time step 1: c \n"


def test_report_bypasses_sys_stdout_and_changes_nothing(sim, capfd):
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        sim.print_dependencies("nope")
        sim.print_dependencies("c")
    assert redirected.getvalue() == ""
    assert capfd.readouterr().out == (
        "Key nope not found in dependencies.\nDependencies for c:\n  Time step 0: a b \n  Time step 1: c \n"
    )
    assert sim.run(0)[-1] == {"a": 1.0, "b": 1.0, "c": 1.0}
    sim.print_dependencies("c")
    assert capfd.readouterr().out == "Dependencies for c:\n  Time step 0: a b \n  Time step 1: c \n"
