"""What scripts/example.sh and scripts/setup.sh install, and what they skip as up to date.

The scripts run on a copy of scripts/ with stand-ins for the virtual environment's
python and for dpkg, which log their calls, so nothing is installed or built."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
MISSING = "no-such-package-for-brevanta-tests"

# The files the installed brevanta is built from, and others.
SOURCES = ["pyproject.toml", "CMakeLists.txt", "LICENSE", "sim/run.cpp", "kernels/term.hpp", "history/history.cpp",
           "module/module.cpp", "schema/brevanta.schema.json", "brevanta_tools/model/check.py"]
OTHERS = ["README.md", "tests/test_run.py", "examples/show.py", "brevanta_tools/__pycache__/check.cpython-312.pyc"]


def clean_env(**extra: str) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "PYTHONPATH")}
    return {**env, **extra}


@pytest.fixture
def checkout(tmp_path):
    """A checkout holding the real scripts/ and small stand-ins for the sources."""
    shutil.copytree(ROOT / "scripts", tmp_path / "scripts")
    for name in SOURCES + OTHERS:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"{name}\n")
    return tmp_path


@pytest.fixture
def stand_ins(checkout):
    """A .venv whose python logs each call and succeeds, except that it reports
    brevanta as installed only when $BREVANTA_INSTALLED is 1; and a dpkg that
    reports every package installed. Returns the log's path."""
    log = checkout / "calls.log"
    python = checkout / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(textwrap.dedent(f"""\
        #!/usr/bin/env bash
        echo "$*" >>{log}
        if [[ $1 == -c && $2 == *'distribution("brevanta")'* ]]; then
          [[ ${{BREVANTA_INSTALLED:-0}} == 1 ]]
        fi
        """))
    python.chmod(0o755)
    dpkg = checkout / "bin" / "dpkg"
    dpkg.parent.mkdir()
    dpkg.write_text("#!/bin/sh\nexit 0\n")
    dpkg.chmod(0o755)
    return log


def run_script(checkout, script, **env):
    path = f"{checkout / 'bin'}:{os.environ['PATH']}"
    return subprocess.run(["bash", f"scripts/{script}"], cwd=checkout, capture_output=True, text=True, timeout=60,
                          env=clean_env(PATH=path, **env))


def calls(log: pathlib.Path) -> list[str]:
    """The logged calls that install or run something (the interpreter checks left out)."""
    return [line for line in log.read_text().splitlines() if not line.startswith("-c ")]


@pytest.mark.parametrize(("script", "expected"), [
    ("example.sh", ["scripts/requirements.py --build cmake ninja",
                    "-m pip install -q --disable-pip-version-check --no-build-isolation .",
                    "examples/show.py examples/rain_wet.yaml 10"]),
    ("setup.sh", ["scripts/requirements.py --build cmake ninja",
                  "scripts/requirements.py --group test --group docs",
                  "-m pip install -q --disable-pip-version-check --no-build-isolation .",
                  "scripts/requirements.py --all-extras"]),
])
def test_what_each_command_installs(checkout, stand_ins, script, expected):
    result = run_script(checkout, script)
    assert result.returncode == 0, result.stderr
    assert calls(stand_ins) == expected


def test_brevanta_is_built_again_only_when_its_sources_change(checkout, stand_ins):
    assert run_script(checkout, "example.sh").returncode == 0
    stand_ins.write_text("")
    assert run_script(checkout, "example.sh", BREVANTA_INSTALLED="1").returncode == 0
    assert not any("pip install" in call for call in calls(stand_ins))
    (checkout / "sim" / "run.cpp").write_text("changed\n")
    assert run_script(checkout, "example.sh", BREVANTA_INSTALLED="1").returncode == 0
    assert any("--no-build-isolation ." in call for call in calls(stand_ins))


def test_brevanta_is_built_again_when_it_is_not_installed(checkout, stand_ins):
    assert run_script(checkout, "example.sh").returncode == 0
    stand_ins.write_text("")
    assert run_script(checkout, "example.sh", BREVANTA_INSTALLED="0").returncode == 0
    assert any("--no-build-isolation ." in call for call in calls(stand_ins))


def sources_hash(checkout) -> str:
    result = subprocess.run(["bash", "-c", "source scripts/common.sh && brevanta_sources_hash"], cwd=checkout,
                            capture_output=True, text=True, check=True, timeout=30, env=clean_env())
    return result.stdout.strip()


@pytest.mark.parametrize(("name", "changes"), [(name, True) for name in SOURCES] + [(name, False) for name in OTHERS])
def test_sources_hash_follows_the_build_inputs_only(checkout, name, changes):
    before = sources_hash(checkout)
    (checkout / name).write_text("edited\n")
    assert (sources_hash(checkout) != before) == changes


PYPROJECT = f"""
[build-system]
requires = ["pytest>=1", "{MISSING}"]

[project.optional-dependencies]
present = ["pytest"]
fake = ["fakepkg"]
other = ["pytest>=999"]

[dependency-groups]
newer = ["pytest>=999"]
"""

FAKE_METADATA = f"""Metadata-Version: 2.1
Name: fakepkg
Version: 1.0
Provides-Extra: more
Requires-Dist: pytest
Requires-Dist: {MISSING}; extra == "more"
"""


@pytest.mark.parametrize(("arguments", "missing"), [
    (["--build"], [MISSING]),
    (["--group", "newer"], ["pytest>=999"]),
    (["--extra", "present", "--extra", "fake"], []),
    (["--all-extras", "fakepkg[more]"], ["pytest>=999", "fakepkg[more]"]),
    (["fakepkg[more]", "fakepkg>=2", "fakepkg<2"], ["fakepkg[more]", "fakepkg>=2"]),
    (["pytest; python_version < '3'", f"{MISSING}; python_version < '3'"], []),
])
def test_requirements_lists_only_what_is_not_satisfied(tmp_path, arguments, missing):
    (tmp_path / "pyproject.toml").write_text(PYPROJECT)
    # An installed distribution whose extra needs a missing package.
    info = tmp_path / "site" / "fakepkg-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(FAKE_METADATA)
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "requirements.py"), *arguments], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60,
                            env=clean_env(PYTHONPATH=str(tmp_path / "site")))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == missing


@pytest.mark.parametrize("arguments", [["--group", "absent"], ["--extra", "absent"]])
def test_requirements_names_what_pyproject_lacks(tmp_path, arguments):
    (tmp_path / "pyproject.toml").write_text(PYPROJECT)
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "requirements.py"), *arguments], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60, env=clean_env())
    assert result.returncode == 2
    assert "pyproject.toml: no 'absent'" in result.stderr
