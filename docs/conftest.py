"""Runs every code block of the site's Markdown pages as a test (Sybil), in the page's order.

- ``python``: run in one namespace per page; a block of ``>>>`` lines is a doctest.
- ``sh``: run with bash; it must exit 0.
- ``console``: ``$ command`` lines, each followed by the output it must print.
- ``yaml``: checked as what it shows: a benchmark plan, or the part of one, against the plan
  schema; a pre-commit configuration, whose hooks must be this repository's; anything else
  is a configuration, which ``brevanta-check`` must pass without a problem.
- ``text``: output shown, not code.

Any other fenced block fails, so that no code is shown without being run. Each page runs in a
folder of its own holding a copy of ``examples/``, with the virtual environment's commands
first on the ``PATH``.
"""

from __future__ import annotations

import difflib
import os
import re
import shutil
import subprocess
import sys
import json
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import jsonschema
from ruamel.yaml import YAML
from sybil import Document, Example, Region, Sybil
from sybil.parsers.markdown.lexers import RawFencedCodeBlockLexer
from sybil.parsers.myst import CodeBlockParser, PythonCodeBlockParser

from brevanta_tools.model.check import check_data

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent
SHOWN = "text"
COMMAND_SECONDS = 300


def enter_folder(namespace: dict[str, Any]) -> None:
    """Gives the page a fresh working folder with a copy of the examples."""
    folder = Path(tempfile.mkdtemp(prefix="brevanta-docs-"))
    shutil.copytree(ROOT / "examples", folder / "examples", ignore=shutil.ignore_patterns("gallery", "*.png"))
    namespace["_previous_folder"] = os.getcwd()
    namespace["_folder"] = folder
    os.chdir(folder)


def leave_folder(namespace: dict[str, Any]) -> None:
    """Goes back to where the page started and removes its folder."""
    os.chdir(namespace["_previous_folder"])
    shutil.rmtree(namespace["_folder"])


def shell(command: str) -> subprocess.CompletedProcess[str]:
    """Runs the command with bash in the current folder, the virtual environment's commands first.

    The sanitizer pass's preloaded runtime and its build of the module stay out: the installed
    commands run on the installed module.
    """
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONPATH")}
    env["PATH"] = os.pathsep.join([str(BIN), env["PATH"]])
    return subprocess.run(["bash", "-euo", "pipefail", "-c", command], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=COMMAND_SECONDS)


def run_sh(example: Example) -> str | None:
    """A ``sh`` block: fails unless every command succeeds."""
    result = shell(str(example.parsed))
    if result.returncode:
        return f"exit status {result.returncode}:\n{result.stdout}{result.stderr}"
    return None


def sessions(text: str) -> Iterator[tuple[str, list[str]]]:
    """The ``$ command`` lines of a console block, each with the output lines that follow it."""
    command: str | None = None
    output: list[str] = []
    for line in text.splitlines():
        if line.startswith("$ "):
            if command is not None:
                yield command, output
            command, output = line[2:], []
        elif command is None:
            raise ValueError(f"a console block starts with a command line ('$ ...'), not {line!r}")
        else:
            output.append(line.rstrip())
    if command is not None:
        yield command, output


def run_console(example: Example) -> str | None:
    """A ``console`` block: each command must succeed and print the lines shown after it."""
    for command, expected in sessions(str(example.parsed)):
        result = shell(command)
        if result.returncode:
            return f"{command}: exit status {result.returncode}:\n{result.stderr}"
        printed = [line.rstrip() for line in result.stdout.rstrip("\n").splitlines()]
        while expected and not expected[-1]:
            expected.pop()
        if printed != expected:
            diff = difflib.unified_diff(expected, printed, "shown", "printed", lineterm="")
            return f"{command}: the output differs from the page's:\n" + "\n".join(diff)
    return None


def plan_problems(data: dict[str, Any], schema: dict[str, Any]) -> list[str]:
    """What the plan schema finds in a plan or in part of one (its required keys may be left out)."""
    validator = jsonschema.Draft202012Validator({key: value for key, value in schema.items() if key != "required"})
    return [f"{'/'.join(map(str, error.absolute_path))}: {error.message}" for error in validator.iter_errors(data)]


def hook_problems(data: dict[str, Any]) -> list[str]:
    """The hooks that a pre-commit configuration names but this repository does not define."""
    hooks = YAML(typ="safe").load((ROOT / ".pre-commit-hooks.yaml").read_text(encoding="utf-8"))
    defined = {hook["id"] for hook in hooks}
    return [f"hook {hook['id']!r} is not one of {sorted(defined)}"
            for repository in data["repos"] for hook in repository["hooks"] if hook["id"] not in defined]


def run_yaml(example: Example) -> str | None:
    """A ``yaml`` block: a plan or part of one, a pre-commit configuration, or else a
    configuration that ``brevanta-check --strict`` passes."""
    name = f"{example.path}:{example.line}"
    text = str(example.parsed)
    data = YAML(typ="safe").load(text)
    plan = json.loads((ROOT / "schema" / "brevanta-plan.schema.json").read_text(encoding="utf-8"))
    if isinstance(data, dict) and data and set(data) <= set(plan["properties"]):
        found = [f"{name}: {problem}" for problem in plan_problems(data, plan)]
    elif isinstance(data, dict) and set(data) == {"repos"}:
        found = [f"{name}: {problem}" for problem in hook_problems(data)]
    else:
        found = [problem.format(name) for problem in check_data(text.encode("utf-8"), name)]
    return "\n".join(found) or None


def unrun_blocks(document: Document) -> Iterator[Region]:
    """A failing region for every fenced block of a language that no parser runs, or of none
    (MyST directives, written ```{name}, are not code)."""
    lexer = RawFencedCodeBlockLexer(re.compile(r"(?P<language>[^\n]*)$\n", re.MULTILINE),
                                    mapping={"language": "language", "source": "source"})
    for region in lexer(document):
        language = str(region.lexemes["language"]).strip()
        if not language.startswith("{") and language not in (*RUNNERS, "python", SHOWN):
            region.parsed = language
            region.evaluator = lambda example: (
                f"a ```{example.parsed or '(no language)'} block is not run: use python, sh, console or yaml, or text for output")
            yield region


RUNNERS = {"sh": run_sh, "console": run_console, "yaml": run_yaml}

pytest_collect_file = Sybil(
    parsers=[PythonCodeBlockParser(), *(CodeBlockParser(language, runner) for language, runner in RUNNERS.items()),
             unrun_blocks],
    patterns=["*.md"],
    excludes=["generated/*.md"],
    setup=enter_folder,
    teardown=leave_folder,
).pytest()
