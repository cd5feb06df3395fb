"""The configuration schema: every key described, the examples valid, typical mistakes refused.

Every configuration that the rest of the suite writes and the loader accepts is checked
against the schema by the `config` fixture (tests/conftest.py)."""

import json
import pathlib

import jsonschema
import pytest

from brevanta_tools.model.check import schema, validate_text
from brevanta_tools.model.config import ConfigError
from brevanta_tools.cases.generate import read_family
from brevanta_tools.bench.plan import PlanError, read_plan
from helpers import EXAMPLES

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFS = schema()["$defs"]

REQUIRED = object()  # a key that must be written
NO_DEFAULT = object()  # an optional key whose absence is described in words

# Every key of every kernel type and of the parts of a node: required, or optional with its default.
KEYS = {
    "constant": {"type": REQUIRED, "value": REQUIRED, "sample_domain": NO_DEFAULT, "noise": 0, "terms": []},
    "uniform": {"type": REQUIRED, "sample_domain": REQUIRED, "probs": NO_DEFAULT, "noise": 0, "terms": []},
    "linear": {"type": REQUIRED, "sample_domain": REQUIRED, "lower_bound": REQUIRED, "upper_bound": REQUIRED,
               "noise": 0, "terms": []},
    "poisson": {"type": REQUIRED, "limit": REQUIRED, "sample_domain": NO_DEFAULT, "noise": 0, "terms": []},
    "binomial": {"type": REQUIRED, "dim": REQUIRED, "sample_domain": NO_DEFAULT, "noise": 0, "terms": []},
    "mixed": {"type": REQUIRED, "noise": REQUIRED, "sample_domain": REQUIRED, "mixed_probs": REQUIRED,
              "kernels": REQUIRED, "terms": []},
    "term": {"intercept": 0, "value": 0, "indicators": [], "variables": {}},
    "indicator": {"type": REQUIRED, "variable": REQUIRED, "threshold": REQUIRED},
    "limit": {"value": 0, "variables": {}, "intercept": 0, "indicators": []},
    "node": {"kernel": REQUIRED, "dependencies": REQUIRED},
}


def resolved(part: dict) -> dict:
    """A schema part with its $ref chain merged in (its own keywords and properties win)."""
    while "$ref" in part:
        base = resolved(DEFS[part["$ref"].removeprefix("#/$defs/")])
        own = {key: value for key, value in part.items() if key != "$ref"}
        properties = {name: {**base.get("properties", {}).get(name, {}), **value}
                      for name, value in {**base.get("properties", {}), **own.get("properties", {})}.items()}
        part = {**base, **own, **({"properties": properties} if properties else {})}
    return part


def test_schema_is_draft_2020_12():
    document = json.loads((ROOT / "schema" / "brevanta.schema.json").read_text())
    assert document == schema()
    assert document["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    jsonschema.Draft202012Validator.check_schema(document)


@pytest.mark.parametrize("definition", KEYS)
def test_every_key_is_described_with_its_default(definition):
    part = resolved(DEFS[definition])
    expected = KEYS[definition]
    assert set(part["properties"]) == set(expected)
    assert set(part.get("required", [])) == {key for key, default in expected.items() if default is REQUIRED}
    assert part["additionalProperties"] is False
    for key, default in expected.items():
        described = resolved(part["properties"][key])
        assert described["description"] and "\n" not in described["description"], key
        if default is REQUIRED or default is NO_DEFAULT:
            assert "default" not in described, key
        else:
            assert described["default"] == default, key


def test_type_strings_select_each_kernel():
    assert DEFS["kernel"]["properties"]["type"]["enum"] == ["constant", "uniform", "linear", "poisson", "binomial", "mixed"]
    assert DEFS["component"]["properties"]["type"]["enum"] == ["linear", "poisson"]


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda path: path.name)
def test_examples_validate(path):
    assert validate_text(path.read_text()) == []


NODE = "a:\n  kernel: {kernel}\n  dependencies: {row}\n"
LINEAR = "type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 1"


def node(kernel: str, row: str = "") -> str:
    return NODE.format(kernel="{" + kernel + "}", row=row)


# (id, text, line, fragment of the message)
MISTAKES = [
    ("misspelled-type", node("type: Constant, value: 1"), 2, "kernel.type: 'Constant' is not one of"),
    ("unknown-type", node("type: normal"), 2, "kernel.type: 'normal' is not one of"),
    ("misspelled-noise", node(LINEAR + ", nosie: 0.1"), 2, "kernel: unknown key 'nosie' (did you mean 'noise'?)"),
    ("key-of-another-type", node("type: constant, value: 1, probs: [1]"), 2, "kernel: unknown key 'probs'"),
    ("misspelled-variables", node(LINEAR + ", terms: [{value: 1, varaibles: {0: [b]}}]"), 2,
     "kernel.terms[0]: unknown key 'varaibles' (did you mean 'variables'?)"),
    ("misspelled-threshold", node(LINEAR + ", terms: [{indicators: [{type: equal_to, variable: {0: b}, "
                                           "treshold: 1}]}]"), 2, "'threshold' is a required property"),
    ("misspelled-indicator-type", node(LINEAR + ", terms: [{indicators: [{type: equals, variable: {0: b}, "
                                                "threshold: 1}]}]"), 2, "'equals' is not one of"),
    ("misspelled-limit-key", node("type: poisson, limit: {value: 3, variabels: {1: [b]}}"), 2,
     "kernel.limit: unknown key 'variabels' (did you mean 'variables'?)"),
    ("misspelled-node-key", "a:\n  kernel: {type: constant, value: 1}\n  dependences:\n", 3,
     "unknown key 'dependences' (did you mean 'dependencies'?)"),
    ("no-dependencies", "a:\n  kernel: {type: constant, value: 1}\n", 1, "'dependencies' is a required property"),
    ("constant-without-value", node("type: constant"), 2, "'value' is a required property"),
    ("uniform-without-domain", node("type: uniform, probs: [1]"), 2, "'sample_domain' is a required property"),
    ("uniform-empty-domain", node("type: uniform, sample_domain: []"), 2, "should be non-empty"),
    ("linear-without-bound", node("type: linear, sample_domain: [0], upper_bound: 1"), 2,
     "'lower_bound' is a required property"),
    ("poisson-without-limit", node("type: poisson"), 2, "'limit' is a required property"),
    ("limit-bare-number", node("type: poisson, limit: 12"), 2, "kernel.limit: expected object or null, found number 12"),
    ("binomial-without-dim", node("type: binomial"), 2, "'dim' is a required property"),
    ("binomial-fractional-dim", node("type: binomial, dim: 2.5"), 2, "kernel.dim: expected integer, found number 2.5"),
    ("binomial-negative-dim", node("type: binomial, dim: -1"), 2, "-1 is less than the minimum of 0"),
    ("mixed-without-noise", node("type: mixed, sample_domain: [1], mixed_probs: [1], kernels: [{" + LINEAR + "}]"),
     2, "'noise' is a required property"),
    ("mixed-without-components", node("type: mixed, noise: 0, sample_domain: [1], mixed_probs: [1]"), 2,
     "'kernels' is a required property"),
    ("mixed-binomial-component", node("type: mixed, noise: 0, sample_domain: [1], mixed_probs: [1], "
                                      "kernels: [{type: binomial, dim: 2}]"), 2, "'binomial' is not one of"),
    ("negative-weight", node("type: uniform, sample_domain: [0, 1], probs: [1, -1]"), 2,
     "-1 is less than the minimum of 0"),
    ("domain-of-words", node("type: uniform, sample_domain: [low, high]"), 2,
     "kernel.sample_domain[0]: expected number, found string 'low'"),
    ("quoted-number", node("type: constant, value: '3'"), 2, "kernel.value: expected number, found string '3'"),
    ("terms-as-mapping", node(LINEAR + ", terms: {value: 1}"), 2, "kernel.terms: expected array or null"),
    ("variables-as-sequence", node(LINEAR + ", terms: [{variables: [b]}]"), 2,
     "kernel.terms[0].variables: expected object, found a sequence"),
    ("parents-as-name", node(LINEAR + ", terms: [{variables: {0: b}}]"), 2,
     "kernel.terms[0].variables.0: expected array, found string 'b'"),
    ("lag-word", node(LINEAR, "{one: [b]}"), 3, "dependencies: key 'one' is not an integer lag"),
    ("lag-fraction", node(LINEAR, "{1.5: [b]}"), 3, "dependencies: key '1.5' is not an integer lag"),
    ("row-as-name", node(LINEAR, "b"), 3, "dependencies: expected object or array or null, found string 'b'"),
    ("row-as-list", node(LINEAR, "[b]"), 3, "dependencies: ['b'] is expected to be empty"),
    ("reference-with-two-entries", node(LINEAR + ", terms: [{indicators: [{type: equal_to, "
                                                 "variable: {0: b, 1: c}, threshold: 1}]}]"), 2,
     "has too many properties"),
    ("variable-threshold-as-number", node(LINEAR + ", terms: [{indicators: [{type: greater_than_variable, "
                                                   "variable: {0: b}, threshold: 1}]}]"), 2,
     "threshold: expected object, found number 1"),
    ("root-sequence", "- a\n- b\n", 1, "the file must be a mapping from node name to node section"),
    ("section-scalar", "a: 3\n", 1, "node 'a': expected object, found number 3"),
]


@pytest.mark.parametrize("text, line, fragment", [case[1:] for case in MISTAKES], ids=[case[0] for case in MISTAKES])
def test_typical_mistakes_are_refused(text, line, fragment):
    problems = validate_text(text)
    assert any(problem.line == line and fragment in problem.message for problem in problems), problems


# ---- one wording for every reader of a schema ------------------------------------------------

def read_config(path: pathlib.Path) -> tuple[int, str]:
    problem = validate_text(path.read_text())[0]
    return problem.line, problem.message


def read_or_raise(reader, error):
    def read(path: pathlib.Path) -> tuple[int, str]:
        with pytest.raises(error) as raised:
            reader(path)
        source, line, message = str(raised.value).split(":", 2)
        assert source == str(path)
        return int(line), message.strip()
    return read


READERS = {"configuration": read_config, "plan": read_or_raise(read_plan, PlanError),
           "family": read_or_raise(read_family, ConfigError)}
PLAN = "models:\n  - files: [a.yaml]\nmethods:\n  - name: pcmci\n"


@pytest.mark.parametrize("reader, text, line, message", [
    ("configuration", "a:\n  kernel: {type: constant, value: 1,\n    vlaue: 2}\n  dependencies:\n", 3,
     "node 'a': kernel: unknown key 'vlaue' (did you mean 'value'?)"),
    ("plan", PLAN + "sede: 3\n", 5, "unknown key 'sede' (did you mean 'seed'?)"),
    ("plan", PLAN.replace("  - name", "  - nmae: x\n    name"), 4,
     "methods.0: unknown key 'nmae' (did you mean 'name'?)"),
    ("family", "name: small\nlayer: 4\n", 2, "unknown key 'layer' (did you mean 'layers'?)"),
    ("family", "kinds:\n  linear: 0.5\n  gauss: 0.5\n", 3,
     "kinds: unknown key 'gauss'; allowed: linear, poisson, binomial, uniform"),
    ("configuration", "a:\n  kernel: {type: constant, value: ten}\n  dependencies:\n", 2,
     "node 'a': kernel.value: expected number, found string 'ten'"),
    ("plan", PLAN + "seed: ten\n", 5, "seed: expected integer, found string 'ten'"),
    ("family", "name: small\nnodes: ten\n", 2, "nodes: expected integer, found string 'ten'"),
])
def test_every_reader_words_a_schema_error_alike(tmp_path, reader, text, line, message):
    path = tmp_path / "file.yaml"
    path.write_text(text)
    assert READERS[reader](path) == (line, message)
