"""The shipped type stub must describe the module as it is."""

import ast
import pathlib
import re

import brevanta

STUB = pathlib.Path(__file__).resolve().parent.parent / "module" / "brevanta.pyi"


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
