"""The site's page "Using the data": its code runs as written, in order, and prints what it says."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from helpers import fenced_blocks, site_page

ROOT = pathlib.Path(__file__).resolve().parent.parent
BIN = pathlib.Path(sys.executable).parent
PAGE = "user-guide/data.md"


def section_blocks() -> list[tuple[str, str]]:
    """The (language, code) of every fenced block of the page, in order."""
    return fenced_blocks(site_page(PAGE))


def test_the_page_shows_python_and_the_sweep_command():
    languages = [language for language, _ in section_blocks()]
    assert languages.count("python") >= 3 and languages.count("sh") == 1
    assert set(languages) == {"python", "sh", "text"}  # text: a sample output, not code


def test_the_page_code_runs(tmp_path, monkeypatch, capsys):
    shutil.copytree(ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("*.py", "*.png"))
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for language, code in section_blocks():
        if language == "python":
            exec(compile(code, f"docs/{PAGE}", "exec"), namespace)
        elif language == "sh":
            # The shell block runs the installed console script, on its own local cluster.
            env = {**os.environ, "PATH": os.pathsep.join([str(BIN), os.environ["PATH"]]),
                   "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
            subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=tmp_path, env=env,
                           stdin=subprocess.DEVNULL, check=True, timeout=300)
    # The first block prints single-precision values as written in the file.
    assert re.search(r"^\s*0\s+6\s+2\.0\s+(0\.2|0\.4|0\.6|0\.8|1\.0)\s", capsys.readouterr().out, re.MULTILINE)
    assert (tmp_path / "alarms.parquet").is_file()
