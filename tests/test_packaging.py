"""Building from source without yaml-cpp, and the project's release files."""

import os
import pathlib
import re
import subprocess
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent

PACKAGES = ["apt-get install libyaml-cpp-dev", "dnf install yaml-cpp-devel", "brew install yaml-cpp",
            "conda install -c conda-forge yaml-cpp"]


def test_build_without_yaml_cpp_names_the_packages_that_provide_it(tmp_path):
    # As `pip install .` builds, with CMake told that no yaml-cpp package exists.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--disable-pip-version-check",
         "-w", str(tmp_path / "wheel"), "-C", f"build-dir={tmp_path / 'build'}",
         "-C", "cmake.define.CMAKE_DISABLE_FIND_PACKAGE_yaml-cpp=ON", str(ROOT)],
        capture_output=True, text=True, timeout=600, env=env,
    )
    output = result.stdout + result.stderr
    assert result.returncode != 0
    assert "brevanta needs yaml-cpp" in output
    for package in PACKAGES:
        assert package in output, package
    assert "Could not find a package configuration file" not in output


def test_changelog_opens_with_the_project_version():
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    headings = re.findall(r"^## (\S+)", (ROOT / "CHANGELOG.md").read_text(), re.MULTILINE)
    assert headings[0] == version
    assert len(set(headings)) == len(headings)
