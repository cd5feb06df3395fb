"""Constants and checks shared by the test files."""

import ctypes
import json
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

WARM_UP = 6  # the warm-up time steps every run lays down before its main steps
COPIES = 20  # identical independent nodes per configuration, to gather many draws quickly
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")  # the sanitizer pass preloads its runtime

# The configurations among the examples: a file whose schema line names the plan schema
# (examples/bench.yaml) is a benchmark plan, not a configuration.
EXAMPLES = sorted(path for path in (pathlib.Path(__file__).resolve().parent.parent / "examples").glob("*.yaml")
                  if "brevanta-plan.schema.json" not in path.read_text(encoding="utf-8").partition("\n")[0])

# yaml-cpp's message when a mapping is read as a sequence, or the reverse.
INVALID_MIX = "invalid node; this may result from using a map iterator as a sequence iterator, or vice-versa"

# y reads x one step back and n at the same step; the uniform noise keeps it from being exact.
LAGGED_AND_SAME_STEP = """\
x:
  kernel: {type: uniform, sample_domain: [-2, -1, 0, 1, 2]}
  dependencies:
n:
  kernel: {type: uniform, sample_domain: [-1, 0, 1]}
  dependencies:
y:
  kernel:
    type: linear
    noise: 0.2
    sample_domain: [-3, 0, 3]
    lower_bound: -10
    upper_bound: 10
    terms:
      - {value: 1, variables: {1: [x]}}
      - {value: 1, variables: {0: [n]}}
  dependencies: {0: [n], 1: [x]}
"""


def f32(x: float) -> float:
    """x rounded to single precision (overflowing to infinity)."""
    return ctypes.c_float(x).value


def assert_share(values, target, p):
    """The share of `target` among `values` is p within 6 standard deviations: a correct
    build fails such a check with probability about 2e-9."""
    n = len(values)
    count = sum(value == target for value in values)
    assert abs(count - n * p) <= 6 * math.sqrt(n * p * (1 - p)), (target, count, n, p)


def at(line, column, message):
    """The message as yaml-cpp reports it at a position of the file."""
    return f"yaml-cpp: error at line {line}, column {column}: {message}"


def located(text, token, message):
    """The message as yaml-cpp reports it for the node that starts at `token` in `text`
    (the bare message when token is None)."""
    if token is None:
        return message
    offset = text.index(token)
    line = text.count("\n", 0, offset) + 1
    column = offset - (text.rfind("\n", 0, offset) + 1) + 1
    return at(line, column, message)


def run_script(code, *args, timeout=120):
    """Runs the Python script in a fresh interpreter, waiting at most `timeout` seconds;
    returns its last line of standard output, read as JSON."""
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"status {done.returncode}: {done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def interrupt_when_started(code, *args, delay, timeout=120):
    """Runs the Python script in a fresh interpreter and, `delay` seconds after it prints a line
    "started", sends it SIGINT (nothing when delay is None). Returns its last line of standard
    output, read as JSON, and when the signal was sent (None when not)."""
    with subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                          text=True) as process:
        try:
            assert "started" in (line.strip() for line in process.stdout)  # after any lines before it
            sent = None
            if delay is not None:
                time.sleep(delay)
                sent = time.monotonic()
                process.send_signal(signal.SIGINT)
            out, _ = process.communicate(timeout=timeout)
        finally:
            process.kill()
    assert process.returncode == 0
    return json.loads(out.strip().splitlines()[-1]), sent


def site_page(page: str) -> str:
    """The text of a page of the documentation site, by its path under docs/ (user-guide/data.md)."""
    return (pathlib.Path(__file__).resolve().parent.parent / "docs" / page).read_text()


def fenced_blocks(text: str) -> list[tuple[str, str]]:
    """The (language, code) of every fenced code block of a Markdown text, in order."""
    return re.findall(r"^```(\w+)\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)


def run_python_blocks(page: str) -> None:
    """Runs each Python block of a page of the site, in order, each in a namespace of its own."""
    blocks = [code for language, code in fenced_blocks(site_page(page)) if language == "python"]
    assert blocks
    for code in blocks:
        exec(compile(code, f"docs/{page}", "exec"), {})
