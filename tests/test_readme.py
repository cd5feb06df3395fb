"""The README: its two commands, its quickstart run as written, and its links to the site's pages."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from helpers import WARM_UP, fenced_blocks

ROOT = pathlib.Path(__file__).resolve().parent.parent
BIN = pathlib.Path(sys.executable).parent
README = (ROOT / "README.md").read_text()
# The opening commands are the README's contract: CI runs the second one as written.
COMMANDS = """\
bash scripts/example.sh examples/rain_wet.yaml 10   # install what is missing, simulate, print the history
bash scripts/test.sh                                # install what is missing, run every test
"""
MOST_LINES = 150


def clean_env() -> dict[str, str]:
    """The environment without the sanitizer pass's preloaded runtime and its build of the module,
    the virtual environment's commands first on the PATH."""
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONPATH")}
    return {**env, "PATH": os.pathsep.join([str(BIN), env["PATH"]])}


def test_the_readme_opens_with_its_two_commands_and_ci_runs_the_test_command():
    assert fenced_blocks(README)[0] == ("sh", COMMANDS)
    assert README.index(COMMANDS) < README.index("\n## ")
    ci = (ROOT / ".ci" / "run").read_text().splitlines()
    assert ci[-1] == COMMANDS.splitlines()[1].split("#")[0].strip()


def test_the_readme_stays_short():
    assert len(README.splitlines()) <= MOST_LINES


@pytest.mark.tools
def test_the_example_command_prints_the_history():
    command = COMMANDS.splitlines()[0].split("#")[0]
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=ROOT, env=clean_env(),
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=900)
    assert result.returncode == 0, result.stderr
    header, *rows, note = result.stdout.splitlines()
    assert header.split() == ["time", "step", "rain", "wet"] and note.startswith("(* warm-up step")
    assert [row.split()[0] for row in rows] == [f"{step}*" for step in range(WARM_UP)] + [
        str(step) for step in range(WARM_UP, WARM_UP + 10 + 1)]


@pytest.mark.tools
def test_the_quickstart_runs_as_written(tmp_path, monkeypatch, capsys):
    shutil.copytree(ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("gallery", "*.png"))
    monkeypatch.chdir(tmp_path)
    quickstart = README[README.index("\n## Quickstart\n"):]
    blocks = fenced_blocks(quickstart[: quickstart.index("\n## ", 1)])
    assert [language for language, _ in blocks] == ["python", "sh"]
    (_, python), (_, shell) = blocks
    exec(compile(python, "README.md", "exec"), {})
    assert "'tp': 1" in capsys.readouterr().out
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", shell], env=clean_env(), capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert result.returncode == 0, result.stderr
    assert len(list((tmp_path / "runs").glob("*.parquet"))) == 3 * 2


def test_every_link_of_the_readme_leads_to_a_file_and_every_guide_is_linked():
    links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", README)
    missing = [link for link in links if not (ROOT / link).is_file()]
    assert links and not missing, missing
    guides = {str(path.relative_to(ROOT)) for folder in ("user-guide", "how-to", "explanation")
              for path in (ROOT / "docs" / folder).glob("*.md") if path.name != "index.md"}
    assert guides <= set(links), sorted(guides - set(links))
