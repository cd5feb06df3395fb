"""The documentation's own checks: docstrings of the public API, their examples, the pages written
from the schemas and the stub, and the build's message for a missing optional dependency.

The site itself is built and checked in a browser by scripts/docs.sh; the code blocks of its
pages run as tests through docs/conftest.py.
"""

import dataclasses
import doctest
import importlib
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "docs" / "_ext"))

import optional_imports  # noqa: E402
import schema_pages  # noqa: E402
import stub_page  # noqa: E402

PUBLIC_MODULES = optional_imports.public_modules("brevanta_tools")


def public_objects(name: str) -> list[tuple[str, object]]:
    """The module's public functions and classes, and the public methods and properties that each
    class defines itself.

    The rule: a module whose dotted name has no part starting with "_" is public; its public
    names are those of __all__, or without __all__ every name it defines that does not start
    with "_".
    """
    module = importlib.import_module(name)
    names = getattr(module, "__all__", None)
    if names is None:
        names = [key for key, value in vars(module).items()
                 if not key.startswith("_") and getattr(value, "__module__", None) == name]
    found: list[tuple[str, object]] = []
    for key in names:
        value = getattr(module, key)
        if inspect.isclass(value) or inspect.isfunction(value):
            found.append((f"{name}.{key}", value))
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                function = attribute.fget if isinstance(attribute, property) else attribute
                function = getattr(function, "func", getattr(function, "__func__", function))
                if not member.startswith("_") and inspect.isfunction(function):
                    found.append((f"{name}.{key}.{member}", function))
    return found


def own_docstring(value: object) -> str:
    """The object's own docstring: not inherited, and not the signature a dataclass or named tuple
    writes in place of a missing one."""
    text = vars(value).get("__doc__") if inspect.isclass(value) else getattr(value, "__doc__", None)
    text = (text or "").strip()
    if inspect.isclass(value) and text.startswith(f"{value.__name__}("):
        return ""
    return text


@pytest.mark.tools
@pytest.mark.parametrize("name", PUBLIC_MODULES)
def test_every_public_name_has_a_docstring(name: str) -> None:
    missing = [qualified for qualified, value in public_objects(name) if not own_docstring(value)]
    assert importlib.import_module(name).__doc__, f"{name} has no module docstring"
    assert not missing, f"public names without a docstring: {', '.join(missing)}"


def test_the_docstring_check_sees_what_a_dataclass_writes_for_itself() -> None:
    # brevanta_tools.bench.plan.Plan is a dataclass: without its docstring, its __doc__ would be its signature.
    plan = importlib.import_module("brevanta_tools.bench.plan").Plan
    assert own_docstring(plan) and not own_docstring(type("Bare", (), {"__doc__": "Bare(x: int)"}))


@pytest.mark.parametrize("name", PUBLIC_MODULES)
def test_docstring_examples_run(name: str, monkeypatch: pytest.MonkeyPatch,
                                capsys: pytest.CaptureFixture[str]) -> None:
    monkeypatch.chdir(ROOT)
    result = doctest.testmod(importlib.import_module(name), optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0, capsys.readouterr().out


@pytest.mark.tools
def test_the_configuration_page_gives_every_key_of_every_kernel() -> None:
    schema = schema_pages.load(ROOT / "schema" / "brevanta.schema.json")
    page = schema_pages.configuration_language(schema)
    sections = page.split("\n### ")[1:]
    kinds = schema_pages.kernel_types(schema)
    assert [section.split("\n")[0] for section in sections] == [f"`{kind}`" for kind in kinds]
    for kind, section in zip(kinds, sections):
        keys = schema_pages.resolve(schema["$defs"][kind], schema)["properties"]
        assert keys and all(f"| `{key}` |" in section.split("\n## ")[0] for key in keys), kind
    for part in ("term", "indicator", "limit"):
        assert all(f"| `{key}` |" in page for key in schema["$defs"][part]["properties"]), part


@pytest.mark.tools
def test_the_kernels_at_a_glance_are_the_schemas_kernel_types() -> None:
    page = (ROOT / "docs" / "user-guide" / "configuration.md").read_text(encoding="utf-8")
    table = page.split("\n## Kernels at a glance\n")[1].split("\n\n| ")[1].split("\n\n")[0]
    shown = [line.split(" | ")[0].strip("| `") for line in table.splitlines()[2:]]
    assert shown == schema_pages.kernel_types(schema_pages.load(ROOT / "schema" / "brevanta.schema.json"))


@pytest.mark.tools
def test_the_generator_page_gives_every_knob_with_its_flag_file_key_and_default() -> None:
    generate = importlib.import_module("brevanta_tools.cases.generate")
    page = (ROOT / "docs" / "user-guide" / "generating.md").read_text(encoding="utf-8")
    table = page.split("\n## The knobs\n")[1].split("\n\n| ")[1].split("\n\n")[0]
    rows = {}
    for line in table.splitlines()[2:]:
        knob, default = line.split(" | ")[:2]
        flag, key = re.fullmatch(r"`(--[a-z-]+)` \(`([a-z_]+)(?:: false)?`\)", knob.strip("| ")).groups()
        rows[key] = (flag, default.strip("`"))
    family = generate.ModelFamily()
    fields = [field.name for field in dataclasses.fields(family)]
    family_schema = schema_pages.load(ROOT / "schema" / "brevanta-family.schema.json")
    assert sorted(rows) == sorted(fields) == sorted(family_schema["properties"])
    options = generate.build_parser()._option_string_actions
    given = dict(zip(family.flags()[::2], family.flags()[1::2]))
    for key, (flag, default) in rows.items():
        assert flag in options, key
        if key == "calibrate":
            assert (flag, default) == ("--no-calibrate", "calibrated")
        else:
            assert flag == "--" + key.replace("_", "-")
            assert default == given.get(flag, str(getattr(family, key))), key


@pytest.mark.tools
def test_a_schema_table_reaches_keys_inside_lists_and_alternatives() -> None:
    schema = {
        "title": "t", "description": "d", "type": "object", "required": ["items"],
        "properties": {
            "items": {"type": "array", "items": {"oneOf": [
                {"type": "object", "properties": {"a": {"type": "integer", "minimum": 1, "default": 2}}},
                {"type": "object", "properties": {"b": {"$ref": "#/$defs/share", "description": "B."}}},
            ]}},
        },
        "$defs": {"share": {"type": "number", "minimum": 0, "exclusiveMaximum": 1}},
    }
    rows = list(schema_pages.rows(schema, schema))
    assert [(row.key, row.type, row.required, row.default, row.description) for row in rows] == [
        ("items", "list of objects", True, "", ""),
        ("items[].a", "integer ≥ 1", False, "`2`", ""),
        ("items[].b", "number in [0, 1)", False, "", "B."),
    ]


@pytest.mark.tools
def test_the_module_page_comes_from_the_stub() -> None:
    stub = ROOT / "module" / "brevanta-stubs" / "__init__.pyi"
    page = stub_page.stub_reference(stub, "brevanta")
    assert ".. py:class:: Ostrane(arg0: str | bytes | bytearray, /)" in page
    assert "   .. py:method:: run(steps: int=10) -> list[dict[str, float]]" in page
    # Plain text stays as written: no emphasis, no reference.
    assert r"\_\_init\_\_ never ran" in page and r"2\*\*31 - 1" in page


@pytest.mark.tools
def test_a_missing_dependency_names_the_extra_that_installs_it(tmp_path: pathlib.Path,
                                                              monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "pyproject.toml").write_text(
        '[project.optional-dependencies]\nplain = ["numpy"]\nfancy = ["Fake_Dependency>=1", "numpy"]\n')
    (tmp_path / "needs_fake.py").write_text("import fake_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    problem = optional_imports.missing_dependency(["json", "needs_fake"], tmp_path / "pyproject.toml")
    assert problem == ("needs_fake needs fake_dependency, which is not installed: install an extra that provides it "
                       "(fancy), for example pip install '.[fancy]', or every extra with bash scripts/setup.sh")
    assert optional_imports.missing_dependency(["json"], tmp_path / "pyproject.toml") is None


@pytest.mark.tools
def test_the_docs_build_stops_with_one_line_when_an_extra_is_missing(tmp_path: pathlib.Path) -> None:
    # A dask that cannot be imported, as if the sweep and bench extras were not installed.
    hidden = tmp_path / "hidden" / "dask"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text('raise ModuleNotFoundError("No module named \'dask\'", name="dask")\n')
    env = {**os.environ, "PYTHONPATH": str(hidden.parent)}
    env.pop("LD_PRELOAD", None)
    result = subprocess.run([sys.executable, "-m", "sphinx", "-b", "dummy", "-q", str(ROOT / "docs"),
                             str(tmp_path / "out")], capture_output=True, text=True, timeout=120, env=env,
                            stdin=subprocess.DEVNULL)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].startswith(
        "cannot build the site: brevanta_tools.bench.runner needs dask, which is not installed: install an extra that "
        "provides it (sweep, bench)")
    assert "Traceback" not in result.stderr + result.stdout


@pytest.mark.tools
def test_the_plan_and_family_schemas_are_in_the_reference() -> None:
    for name in ("brevanta-family.schema.json", "brevanta-plan.schema.json"):
        schema = json.loads((ROOT / "schema" / name).read_text())
        section = schema_pages.schema_reference(schema, name)
        assert all(f"| `{key}` |" in section for key in schema["properties"]), name


@pytest.mark.tools
def test_the_command_reference_documents_every_console_script() -> None:
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    page = (ROOT / "docs" / "reference" / "commands.md").read_text()
    for script, entry in scripts.items():
        module = entry.split(":")[0]
        assert f"## {script}\n\n```{{argparse}}\n:module: {module}\n:func: build_parser\n:prog: {script}\n" in page
        assert importlib.import_module(module).build_parser().prog == script


@pytest.mark.tools
@pytest.mark.parametrize("script, entry", tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
                         .items())
def test_every_command_help_prints_a_whole_description(script: str, entry: str,
                                                       capsys: pytest.CaptureFixture[str]) -> None:
    module = importlib.import_module(entry.split(":")[0])
    description = module.build_parser().description
    assert description and description.rstrip().endswith("."), f"{script}: {description!r}"
    with pytest.raises(SystemExit):
        module.main(["--help"])
    assert " ".join(description.split()) in " ".join(capsys.readouterr().out.split())
