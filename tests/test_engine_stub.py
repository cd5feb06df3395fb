"""The engine's stub describes the engine module as it is (the whole package's mypy --strict
check is tests/test_package.py's)."""

import os
import pathlib
import subprocess
import sys

from brevanta_tools import _engine

TESTS = pathlib.Path(__file__).resolve().parent
ROOT = TESTS.parent


def checker_env() -> dict[str, str]:
    """The engine under test and the package's stub first on the path: the folder holding the
    engine's brevanta_tools lends it to the checkout's package. The sanitizer runtime stays
    preloaded."""
    engine_root = pathlib.Path(_engine.__file__).parent.parent
    return {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), str(engine_root)])}


def test_stubtest_finds_the_engine_stub_consistent_with_the_engine(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "brevanta_tools._engine", "--allowlist",
         str(TESTS / "stubtest-engine-allowlist.txt")],
        cwd=tmp_path, capture_output=True, text=True, timeout=300, env=checker_env(),
    )
    assert result.returncode == 0, result.stdout + result.stderr
