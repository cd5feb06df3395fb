"""The shipped type stub must describe the module as it is, and type checkers must see it."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import brevanta

TESTS = pathlib.Path(__file__).resolve().parent
STUB = TESTS.parent / "module" / "brevanta-stubs" / "__init__.pyi"


def stub_methods():
    tree = ast.parse(STUB.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert cls.name == "Ostrane"
    return {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}


def native_signature(name):
    """(parameter names after self, defaults, return type) from the method's docstring."""
    doc = getattr(brevanta.Ostrane, name).__doc__.strip().splitlines()[0]
    params, returns = re.fullmatch(rf"{name}\(self: brevanta\.Ostrane(.*)\) -> (.+)", doc).groups()
    names, defaults = [], []
    for param in filter(None, (p.strip() for p in params.split(","))):
        names.append(param.split(":")[0])
        defaults.extend(re.findall(r"= (.+)$", param))
    return names, defaults, returns


def test_stub_lists_exactly_the_module_methods():
    public = {name for name in vars(brevanta.Ostrane) if not name.startswith("_")}
    assert set(stub_methods()) == public | {"__init__"}
    assert ast.get_docstring(ast.parse(STUB.read_text())) == brevanta.__doc__


def test_stub_signatures_match_the_module():
    for name, node in stub_methods().items():
        names, defaults, returns = native_signature(name)
        stub_args = node.args
        positional = [a.arg for a in stub_args.posonlyargs + stub_args.args][1:]
        assert positional == names, name
        # Parameters without a name in the module can only be passed by position.
        assert [a.arg for a in stub_args.posonlyargs][1:] == [n for n in names if n.startswith("arg")], name
        assert [ast.unparse(d) for d in stub_args.defaults] == defaults, name
        assert ast.unparse(node.returns) == returns, name


def test_stub_documents_the_class_and_every_method():
    (cls,) = [node for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.ClassDef)]
    assert ast.get_docstring(cls)
    for name, node in stub_methods().items():
        assert ast.get_docstring(node), name


def child_env(loads_module):
    """The environment of a checker in a child process: the module under test
    first on the path; the sanitizer runtime stays preloaded only for a child
    that imports the module."""
    env = {key: value for key, value in os.environ.items() if loads_module or key != "LD_PRELOAD"}
    env["PYTHONPATH"] = str(pathlib.Path(brevanta.__file__).parent)
    return env


def test_stubtest_finds_the_stub_consistent_with_the_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "brevanta", "--allowlist", str(TESTS / "stubtest-allowlist.txt")],
        cwd=tmp_path, capture_output=True, text=True, timeout=300, env=child_env(loads_module=True),
    )
    assert result.returncode == 0, result.stdout + result.stderr


USE = """\
import brevanta

history = brevanta.Ostrane("model.yaml").run()
reveal_type(history)
wrong: int = brevanta.Ostrane("model.yaml").run()
"""

CHECKERS = {
    "mypy": (
        [sys.executable, "-m", "mypy", "--cache-dir", "cache", "use.py"],
        'use.py:4: note: Revealed type is "list[dict[str, float]]"',
        'use.py:5: error: Incompatible types in assignment (expression has type "list[dict[str, float]]", '
        'variable has type "int")',
    ),
    "basedpyright": (
        [sys.executable, "-m", "basedpyright", "--pythonpath", sys.executable, "use.py"],
        'use.py:4:13 - information: Type of "history" is "list[dict[str, float]]"',
        'use.py:5:14 - error: Type "list[dict[str, float]]" is not assignable to declared type "int"',
    ),
}


@pytest.mark.parametrize("checker", CHECKERS)
def test_type_checkers_see_what_run_returns(tmp_path, checker):
    command, revealed, refused = CHECKERS[checker]
    (tmp_path / "use.py").write_text(USE)
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=300, env=child_env(loads_module=False))
    assert result.returncode == 1, result.stdout + result.stderr
    assert revealed in result.stdout
    assert refused in result.stdout
    # Nothing else: the module itself resolved.
    assert result.stdout.count(" error: ") == 1, result.stdout
