"""The package's shape: its subpackages are the stages of the workflow, and a module imports only
from its own stage or those before it, with no cycle; the whole package passes mypy --strict."""

import ast
import graphlib
import os
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "brevanta_tools"

# The workflow's order: the shared plumbing at the top level of the package first.
STAGES = ("", "model", "data", "cases", "scoring", "bench")


def module_name(path: pathlib.Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def stage_of(module: str) -> int:
    parts = module.split(".")
    return STAGES.index(parts[1]) if len(parts) > 2 and parts[1] in STAGES else 0


def package_imports(path: pathlib.Path) -> set[str]:
    """Every module of the package that the file imports, wherever the import statement stands."""
    found: set[str] = set()
    for statement in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(statement, ast.Import):
            found.update(alias.name for alias in statement.names if alias.name.startswith("brevanta_tools."))
        elif isinstance(statement, ast.ImportFrom) and (statement.module or "").startswith("brevanta_tools"):
            assert statement.level == 0, f"{path}: a relative import"
            module = statement.module or ""
            for alias in statement.names:
                # `from brevanta_tools.data import sweep` names a module; `from ... import name` a name in one.
                submodule = f"{module}.{alias.name}"
                is_module = (ROOT / (submodule.replace(".", "/") + ".py")).exists() or (
                    ROOT / submodule.replace(".", "/")).is_dir()
                found.add(submodule if is_module else module)
    found.discard("brevanta_tools")
    return {name for name in found if not name.startswith("brevanta_tools._engine")}


MODULES = {module_name(path): package_imports(path) for path in sorted(PACKAGE.rglob("*.py"))}


def test_the_subpackages_are_the_stages() -> None:
    subpackages = sorted(path.name for path in PACKAGE.iterdir() if (path / "__init__.py").exists())
    assert subpackages == sorted(STAGES[1:])


@pytest.mark.parametrize("module", sorted(MODULES))
def test_a_module_imports_only_from_its_stage_and_those_before(module: str) -> None:
    later = sorted(name for name in MODULES[module] if stage_of(name) > stage_of(module))
    assert not later, f"{module} (stage {STAGES[stage_of(module)] or 'top level'}) imports {later}"


def test_no_module_imports_itself_through_others() -> None:
    graph = {module: {name for name in imports if name in MODULES} for module, imports in MODULES.items()}
    graphlib.TopologicalSorter(graph).prepare()  # raises CycleError naming the cycle


def test_the_package_passes_mypy_strict(tmp_path: pathlib.Path) -> None:
    # The settings, strict mode and the files, are pyproject.toml's.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache")],
        cwd=ROOT, capture_output=True, text=True, timeout=600,
        env={key: value for key, value in os.environ.items() if key != "LD_PRELOAD"},
    )
    assert result.returncode == 0, result.stdout + result.stderr
