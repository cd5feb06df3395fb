"""brevanta-generate: structures, kernels, calibration, reproducibility, the command line and its errors."""

import dataclasses
import json
import os
import pathlib
import re
import subprocess
import sys
from collections import Counter

import jsonschema
import numpy as np
import pytest
from ruamel.yaml import YAML

from brevanta_tools.cases import generate as gen
from brevanta_tools.model import check
from brevanta_tools.model import schema as schemas
from brevanta_tools.model.check import check_file, check_text
from brevanta_tools.cases.generate import (
    STRUCTURES, CalibrationError, FamilyError, ModelFamily, family_from_mapping, generate, main, read_family,
)
from brevanta_tools.model.graph import graph_from_text
from brevanta_tools.model.hidden import truth_json

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAST = ModelFamily(nodes=12, calibrate=False)


def kernels(text):
    """Node name -> kernel section, as plain data."""
    return {str(name): section["kernel"] for name, section in YAML(typ="safe").load(text).items()}


def parents(graph):
    table = {node: [] for node in graph.nodes}
    for edge in graph.edges:
        table[edge.child].append((edge.parent, edge.lag))
    return table


def acyclic(nodes, edges):
    """Whether the edges (parent, child) among the nodes have no cycle (Kahn's algorithm)."""
    incoming = Counter(child for _, child in edges)
    ready = [node for node in nodes if not incoming[node]]
    seen = 0
    while ready:
        node = ready.pop()
        seen += 1
        for parent, child in edges:
            if parent == node:
                incoming[child] -= 1
                if not incoming[child]:
                    ready.append(child)
    return seen == len(nodes)


# --- every file is clean, and its graph is the one returned ---------------------------------

FAMILIES = {
    "default": ModelFamily(calibrate=False),
    "lag 0 only": ModelFamily(nodes=9, degree=3, max_lag=0, same_step_fraction=1, self_lag_fraction=0,
                              calibrate=False),
    "long lags, dense": ModelFamily(nodes=12, degree=6, max_lag=5, same_step_fraction=0.4, calibrate=False),
    "one node": ModelFamily(nodes=1, degree=1, self_lag_fraction=1, calibrate=False),
    "layers of one node": ModelFamily(structure="layered", nodes=6, layers=6, degree=1.5, calibrate=False),
    "no edges": ModelFamily(nodes=5, degree=0, self_lag_fraction=0, calibrate=False),
}


@pytest.mark.parametrize("structure", STRUCTURES)
@pytest.mark.parametrize("nodes, seeds", [(2, 8), (9, 12), (25, 2)])
def test_every_generated_file_is_clean_and_its_graph_is_the_one_returned(structure, nodes, seeds):
    family = ModelFamily(structure=structure, nodes=nodes, calibrate=False, layers=2)
    for seed in range(seeds):
        model = generate(family, seed)
        assert check_text(model.text) == [], (structure, seed)
        assert graph_from_text(model.text) == model.graph, (structure, seed)


@pytest.mark.parametrize("family", FAMILIES.values(), ids=FAMILIES.keys())
def test_families_at_the_edges_of_their_knobs_give_clean_files_the_loader_accepts(family, tmp_path):
    for seed in range(5):
        model = generate(family, seed)
        path = tmp_path / f"{model.name}.yaml"
        path.write_text(model.text)
        assert check_file(str(path)) == []
        assert graph_from_text(model.text) == model.graph


@pytest.mark.parametrize("structure", STRUCTURES)
def test_calibrated_models_are_clean_healthy_and_keep_only_node_names_at_the_top(structure):
    family = ModelFamily(structure=structure, nodes=14, layers=3)
    for seed in range(3):
        model = generate(family, seed)
        assert check_text(model.text) == []
        assert graph_from_text(model.text) == model.graph
        assert list(YAML(typ="safe").load(model.text)) == model.graph.nodes
        calibration = model.calibration
        assert calibration.modal_share <= gen.MAX_MODAL_SHARE
        assert calibration.bound_share <= gen.MAX_BOUND_SHARE
        assert calibration.cap_share <= gen.MAX_CAP_SHARE
        assert min(calibration.sds) > 0


# --- structures -------------------------------------------------------------------------------

@pytest.mark.parametrize("structure", STRUCTURES)
@pytest.mark.parametrize("degree, max_lag, same, own", [(2, 2, 0.2, 0.5), (3.5, 1, 0.5, 1.0), (1.25, 3, 0, 0.3)])
def test_edge_counts_follow_the_knobs(structure, degree, max_lag, same, own):
    family = ModelFamily(structure=structure, nodes=20, degree=degree, max_lag=max_lag, same_step_fraction=same,
                         self_lag_fraction=own, layers=4, calibrate=False)
    readers = 20 - gen._kind_counts(family.shares, 20)["uniform"]
    for seed in range(5):
        model = generate(family, seed)
        # The structure's edges: not those from each linear node's hidden noise node.
        edges = [edge for edge in model.graph.edges if edge.parent not in model.hidden]
        assert len(edges) == round(degree * 20)
        assert sum(edge.lag == 0 for edge in edges) == round(same * len(edges))
        assert sum(edge.parent == edge.child for edge in edges) == round(own * readers)
        assert all(edge.lag == 1 for edge in edges if edge.parent == edge.child)
        assert max(edge.lag for edge in edges) <= max_lag
        assert len(set(edges)) == len(edges)
        assert acyclic([f"x{i:02d}" for i in range(20)],
                       [(edge.parent, edge.child) for edge in edges if edge.lag == 0])


def test_only_single_sink_models_have_a_sink():
    assert [generate(ModelFamily(structure=structure, nodes=5, calibrate=False), 0).sink is None
            for structure in STRUCTURES] == [True, True, True, False]


def test_layered_parents_come_from_earlier_layers_at_every_lag():
    family = ModelFamily(structure="layered", nodes=30, layers=5, degree=3, calibrate=False)
    for seed in range(5):
        graph = generate(family, seed).graph
        # Parents from earlier layers only: without self-lags, the edges of all lags are acyclic.
        assert acyclic(graph.nodes, [(e.parent, e.child) for e in graph.edges if e.parent != e.child])


def test_single_sink_every_node_has_a_path_to_the_sink_which_has_no_other_child():
    family = ModelFamily(structure="single-sink", nodes=25, calibrate=False)
    for seed in range(8):
        model = generate(family, seed)
        children = {node: {e.child for e in model.graph.edges if e.parent == node and e.child != node}
                    for node in model.graph.nodes}
        sinks = [node for node, below in children.items() if not below]
        assert sinks == [model.sink] and f"the sink {model.sink}" in model.text
        reaches = {sinks[0]}
        while True:
            more = {node for node, below in children.items() if below & reaches} - reaches
            if not more:
                break
            reaches |= more
        assert reaches == set(model.graph.nodes)


def test_scale_free_grows_hubs_that_erdos_renyi_does_not():
    def largest_fan_out(structure):
        tops = []
        for seed in range(10):
            graph = generate(ModelFamily(structure=structure, nodes=200, calibrate=False), seed).graph
            tops.append(max(Counter(e.parent for e in graph.edges if e.parent != e.child).values()))
        return np.mean(tops)

    assert largest_fan_out("scale-free") > 2 * largest_fan_out("erdos-renyi")


# --- kernels ----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["linear", "poisson", "binomial"])
def test_each_kind_alone_makes_a_clean_healthy_model_of_that_kind(kind):
    model = generate(ModelFamily(nodes=10, kinds=((kind, 1.0),)), 1)
    assert check_text(model.text) == []
    assert {section["type"] for name, section in kernels(model.text).items() if name not in model.hidden} == {kind}


def test_uniform_nodes_read_nothing_and_kinds_follow_the_shares():
    family = ModelFamily(nodes=20, kinds=(("linear", 0.4), ("poisson", 0.3), ("binomial", 0.1), ("uniform", 0.2)),
                         calibrate=False)
    for seed in range(5):
        model = generate(family, seed)
        types = {name: section["type"] for name, section in kernels(model.text).items() if name not in model.hidden}
        assert Counter(types.values()) == {"linear": 8, "poisson": 6, "binomial": 2, "uniform": 4}
        table = parents(model.graph)
        assert all(not table[name] for name, kind in types.items() if kind == "uniform")
    assert generate(ModelFamily(nodes=4, degree=0, self_lag_fraction=0, kinds=(("uniform", 1.0),)), 0).graph.edges == []


def test_kernel_parameters_follow_their_knobs():
    family = ModelFamily(nodes=40, binomial_dim=(3, 4), poisson_mean=(5, 6), linear_noise=0.3, noise="picks",
                         calibrate=False)
    sections = kernels(generate(family, 2).text)
    for section in sections.values():
        if section["type"] == "binomial":
            assert section["dim"] in (3, 4)
        elif section["type"] == "poisson":
            assert section["limit"]["value"] > 6
        elif section["type"] == "linear":
            assert section["noise"] in (0.3, 0.5)  # a linear node without parents gets at least 0.5
            assert section["lower_bound"] == -section["upper_bound"] < 0
        elif section["type"] == "uniform":
            assert section["sample_domain"] == list(range(len(section["sample_domain"])))


def test_calibrated_poisson_and_binomial_means_land_in_their_ranges():
    family = ModelFamily(nodes=30, kinds=(("poisson", 0.5), ("binomial", 0.5)), poisson_mean=(10, 20),
                         binomial_p=(0.3, 0.6), binomial_dim=(4, 4))
    model = generate(family, 3)
    types = [section["type"] for section in kernels(model.text).values()]
    for kind, mean in zip(types, model.calibration.means):
        # Targets are met up to the noise of one run of 2,001 steps and the calibration's own.
        low, high = (10, 20) if kind == "poisson" else (0.3 * 4, 0.6 * 4)
        assert 0.7 * low <= mean <= 1.3 * high, (kind, mean)


# --- reproducibility --------------------------------------------------------------------------

@pytest.mark.parametrize("family, flags", [
    (ModelFamily(structure="scale-free", nodes=30, calibrate=False),
     ["--structure", "scale-free", "--nodes", "30", "--no-calibrate"]),
    # Calibration's trial and health runs draw from streams of the seed: the same coefficients.
    (ModelFamily(nodes=12), ["--nodes", "12"]),
])
def test_a_seed_gives_the_same_bytes_in_another_process(family, flags):
    here = generate(family, 11).text
    assert generate(family, 11).text == here
    assert generate(family, 12).text != here
    script = f"import sys; from brevanta_tools.cases.generate import main; sys.exit(main({[*flags, '--seed', '11']!r}))"
    env = {**os.environ, "PYTHONHASHSEED": "12345", "PYTHONPATH": str(ROOT)}
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == here


def test_the_header_names_the_version_the_knobs_the_seed_and_the_calibration():
    model = generate(ModelFamily(nodes=8, name="small"), 4)
    lines = model.text.splitlines()
    assert lines[0] == "# yaml-language-server: $schema=brevanta.schema.json"
    assert "brevanta 0.1.0" in lines[1] and "'small'" in lines[1] and "seed 4" in lines[1]
    assert lines[2] == "#   brevanta-generate " + " ".join(model.family.flags()) + " --seed 4"
    assert f"Calibrated in {gen.CALIBRATION_PASSES} passes of {gen.TRIAL_STEPS} steps, attempt 1 of 4" in model.text
    assert model.name == "small-n8-s4"
    assert generate(FAST, 0, schema="https://example.org/s.json").text.startswith(
        "# yaml-language-server: $schema=https://example.org/s.json\n")


def test_the_flags_in_the_header_give_the_same_family():
    family = ModelFamily(structure="layered", nodes=9, degree=1.5, layers=2, strength=(0.2, 0.4),
                         kinds=(("linear", 0.7), ("poisson", 0.3)), calibrate=False)
    flags = family.flags()
    mapping = {flags[i][2:].replace("-", "_"): flags[i + 1] for i in range(0, len(flags) - 1, 2)}
    assert family_from_mapping({**mapping, "calibrate": False}) == family


# --- health -----------------------------------------------------------------------------------

def node(kind, **fields):
    defaults = dict(mean=0.0, variance=1.0, gain=1.0, slope=1.0, beta=np.zeros(0))
    return gen._Node(kind, **{**defaults, **fields})


STEADY = np.tile([0.0, 1.0, 2.0, 3.0], 25)  # 100 steps, no value above a quarter


@pytest.mark.parametrize("kind, fields, series, problem", [
    ("linear", dict(bound=5.0), np.full(100, 1.5), "is constant (1.5)"),
    ("poisson", dict(limit=20), np.r_[np.zeros(96), np.ones(4)], "takes one value on 96.0%"),
    ("binomial", dict(dim=1), np.r_[np.zeros(95), np.ones(5)], None),
    ("uniform", dict(size=2), np.r_[np.zeros(96), np.ones(4)], "takes one value on 96.0%"),
    ("linear", dict(bound=3.0), np.r_[np.full(11, 3.0), np.full(10, -3.0), STEADY[:79] - 1], "at a bound on 21.0%"),
    ("linear", dict(bound=3.0), np.r_[np.full(20, 3.0), STEADY[:80] - 1], None),
    ("poisson", dict(limit=3), np.r_[np.full(6, 2.0), np.zeros(47), np.ones(47)], "at its cap 2 on 6.0%"),
    ("poisson", dict(limit=3), np.r_[np.full(5, 2.0), np.zeros(47), np.ones(48)], None),
], ids=["constant", "modal count", "modal at the limit", "modal category", "at bounds", "at bounds at the limit",
        "at cap", "at cap at the limit"])
def test_health_names_the_node_and_the_criterion(kind, fields, series, problem):
    health = gen._health([node(kind, **fields)], ["x0"], series[np.newaxis, :])
    if problem is None:
        assert health.problems == []
    else:
        assert len(health.problems) == 1 and health.problems[0].startswith("node x0 ")
        assert problem in health.problems[0]


# Counts that are almost always 0: over 2,001 steps each node is either constant or at 0 on
# more than 95 % of them, whatever calibration does.
@pytest.mark.parametrize("knobs, problem", [
    (dict(kinds=(("poisson", 1.0),), poisson_mean=(0.01, 0.02)), "(is constant|takes one value on)"),
    (dict(kinds=(("binomial", 1.0),), binomial_p=(0.001, 0.002), binomial_dim=(1, 1)),
     "(is constant|takes one value on)"),
])
def test_a_family_that_cannot_be_healthy_is_an_error_naming_the_node(knobs, problem):
    with pytest.raises(CalibrationError, match=rf"seed 0: no healthy model after 4 attempts.*node x\d {problem}"):
        generate(ModelFamily(nodes=4, degree=1, **knobs), 0)


# --- knobs ------------------------------------------------------------------------------------

@pytest.mark.parametrize("knobs, knob, message", [
    (dict(nodes=0), "nodes", "--nodes 0 is out of range: it must be in [1, "),
    (dict(nodes=2.5), "nodes", "--nodes must be an integer"),
    (dict(max_lag=-1), "max_lag", "--max-lag -1 is out of range: it must be in [0, 1000]"),
    (dict(degree=-1), "degree", "--degree -1 is out of range"),
    (dict(nodes=10, degree=5, max_lag=0, same_step_fraction=1, self_lag_fraction=0), "degree",
     "--degree 5 is out of range: 10 nodes allow 45 same-step edges (they follow a causal order), so with "
     "--same-step-fraction 1 --degree may be at most 4.5"),
    (dict(max_lag=0), "self_lag_fraction", "--self-lag-fraction must be 0 when --max-lag is 0"),
    (dict(max_lag=0, self_lag_fraction=0), "same_step_fraction", "--same-step-fraction must be 1 when --max-lag is 0"),
    (dict(nodes=5, degree=20, max_lag=1), "degree", "--degree 20 is out of range: 5 nodes allow"),
    (dict(degree=0.2), "self_lag_fraction", "--self-lag-fraction 0.5 asks for 4 self-lags"),
    (dict(structure="single-sink", degree=0.5), "degree", "too low for single-sink"),
    (dict(structure="ring"), "structure", "--structure must be one of erdos-renyi, scale-free, layered, single-sink"),
    (dict(structure="layered", layers=11), "layers", "--layers 11 is out of range: it must be in [1, 10]"),
    (dict(kinds="linear=0.5,poisson=0.4"), "kinds", "--kinds: the shares must sum to 1, not 0.9"),
    (dict(kinds={"linear": 0.5, "gauss": 0.5}), "kinds", "--kinds: unknown kind 'gauss'"),
    (dict(kinds={"uniform": 1.0}), "degree", "--degree must be 0 when --kinds makes every node uniform"),
    (dict(strength="0.6..0.3"), "strength", "--strength 0.6..0.3: LOW must not be above HIGH"),
    (dict(strength=(0, 0.5)), "strength", "--strength 0 is out of range: it must be in (0, 1)"),
    (dict(strength="0.3-0.6"), "strength", "--strength must be LOW..HIGH"),
    (dict(binomial_p=(0.5, 1)), "binomial_p", "--binomial-p 1 is out of range: it must be in (0, 1)"),
    (dict(binomial_dim=(2.5, 4)), "binomial_dim", "--binomial-dim must be two ints"),
    (dict(linear_noise=0), "linear_noise", "--linear-noise 0 is out of range: it must be in (0, 1)"),
    (dict(name="a/b"), "name", "--name must be letters, digits"),
    (dict(nodes_count=3), "nodes_count", "unknown key 'nodes_count' (did you mean 'nodes'?)"),
    (dict(calibrate="yes"), "calibrate", "calibrate must be true or false"),
])
def test_bad_knobs_are_refused_naming_the_knob_and_its_range(knobs, knob, message):
    with pytest.raises(FamilyError) as error:
        family_from_mapping(knobs)
    assert error.value.knob == knob
    # The command line names each knob by its flag, the API by its field.
    assert message in error.value.flagged()
    assert re.sub(r"--([a-z-]+)", lambda flag: flag[1].replace("-", "_"), message) in str(error.value)


@pytest.mark.parametrize("call, message", [
    (lambda: generate(ModelFamily(nodes=0), 0), "nodes 0 is out of range: it must be in [1, 1000000]"),
    (lambda: generate(ModelFamily(max_lag=1001), 0), "max_lag 1001 is out of range: it must be in [0, 1000]"),
    (lambda: generate(ModelFamily(structure="ring"), 0), "structure must be one of erdos-renyi, scale-free, "),
    (lambda: generate(ModelFamily(noise_scale=1.0), 0), "noise_scale 1 is out of range: it must be in [0, 1)"),
    (lambda: generate(ModelFamily(nodes=4, hidden=3), 0), "hidden 3 is out of range: it must be in [0, 2]"),
    (lambda: generate(ModelFamily(max_lag=0, self_lag_fraction=0), 0),
     "same_step_fraction must be 1 when max_lag is 0"),
    (lambda: generate(FAST, -1), "seed must be an integer of 0 or more and at most 2**63 - 1, not -1"),
    (lambda: generate(FAST, 0, schema="a\nb"), "schema must be one line of printable text"),
])
def test_the_api_names_fields_and_their_ranges_before_any_work(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert message in str(error.value) and "--" not in str(error.value)


# What a knob's form is in the family schema: its JSON type, and that of its items for a pair.
SCHEMA_TYPES = {"text": "string", "int": "integer", "float": "number", "pair": "number", "int_pair": "integer",
                "kinds": "object", "switch": "boolean"}


def as_json(value: object) -> object:
    if isinstance(value, tuple) and value and isinstance(value[0], tuple):
        return dict(value)
    return list(value) if isinstance(value, tuple) else value


def test_the_family_schema_gives_every_knob_as_its_field_does():
    schema = json.loads((ROOT / "schema" / schemas.FAMILY).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    assert sorted(schema["properties"]) == sorted(field.name for field in dataclasses.fields(ModelFamily))
    for field in dataclasses.fields(ModelFamily):
        knob, part = field.metadata["knob"], schema["properties"][field.name]
        if "$ref" in part:
            part = {**schema["$defs"][part["$ref"].removeprefix("#/$defs/")], **part}
        assert part["default"] == as_json(field.default), field.name
        if knob.choices:
            assert part["enum"] == list(knob.choices), field.name
            continue
        numbers = part["items"] if knob.form in ("pair", "int_pair") else part
        assert numbers["type"] == SCHEMA_TYPES[knob.form], field.name
        if knob.form == "text":
            assert part["pattern"] == f"^{gen.NAME.pattern}$"
        bounds = {key: numbers[key] for key in ("minimum", "exclusiveMinimum", "maximum", "exclusiveMaximum")
                  if key in numbers}
        expected = {}
        if knob.low is not None:
            expected["exclusiveMinimum" if knob.open_low else "minimum"] = knob.low
        if not callable(knob.high) and knob.high != float("inf"):
            expected["exclusiveMaximum" if knob.open_high else "maximum"] = knob.high
        assert bounds == expected, field.name


# --- command line -----------------------------------------------------------------------------

def test_without_out_one_model_goes_to_standard_output(capfd):
    assert main(["--nodes", "12", "--no-calibrate", "--seed", "7"]) == 0
    out, err = capfd.readouterr()
    assert out == generate(FAST, 7).text and err == ""


def test_a_calibrated_model_on_standard_output_carries_no_simulator_notes(capfd):
    # 520 nodes over 2,000 steps outgrow the simulator's reserve, which it notes on standard output.
    family = ModelFamily(nodes=520, degree=1, kinds=(("linear", 1.0),))
    assert generate(family, 0).calibration is not None
    assert capfd.readouterr().out == ""


def test_out_writes_one_file_per_seed_beside_a_copy_of_the_schema(tmp_path, capfd):
    out = tmp_path / "models"
    assert main(["--nodes", "12", "--no-calibrate", "--name", "tiny", "--seed", "3", "--count", "3",
                 "--out", str(out)]) == 0
    assert sorted(path.name for path in out.iterdir()) == [
        "brevanta.schema.json", "tiny-n12-s3.yaml", "tiny-n12-s4.yaml", "tiny-n12-s5.yaml"]
    assert (out / "brevanta.schema.json").read_text() == (ROOT / "schema" / "brevanta.schema.json").read_text()
    family = dataclasses.replace(FAST, name="tiny")
    assert (out / "tiny-n12-s4.yaml").read_text() == generate(family, 4).text
    assert capfd.readouterr().out == ""
    # What brevanta-check says of a written file: nothing with --strict, and the same graph.
    assert check.main(["--strict", str(out / "tiny-n12-s4.yaml")]) == 0
    assert check.main(["--graph", str(out / "tiny-n12-s4.yaml")]) == 0
    # The noise nodes are hidden and leave the graph over the observed nodes the structure's.
    model = generate(family, 4)
    structure = generate(dataclasses.replace(family, noise="picks"), 4).graph
    assert json.loads(capfd.readouterr().out) == truth_json(model.graph, model.hidden) == structure.to_json()


def test_existing_files_are_kept_unless_forced(tmp_path, capfd):
    arguments = ["--nodes", "12", "--no-calibrate", "--count", "2", "--out", str(tmp_path)]
    (tmp_path / "default-n12-s1.yaml").write_text("mine\n")
    assert main(arguments) == 2
    assert "default-n12-s1.yaml exists; --force overwrites" in capfd.readouterr().err
    assert (tmp_path / "default-n12-s1.yaml").read_text() == "mine\n"
    assert not (tmp_path / "default-n12-s0.yaml").exists()
    assert main([*arguments, "--force"]) == 0
    assert (tmp_path / "default-n12-s1.yaml").read_text() == generate(FAST, 1).text
    assert not [path for path in tmp_path.iterdir() if path.name.endswith(".tmp")]


def test_a_model_that_cannot_be_healthy_fails_the_command_and_the_others_are_written(tmp_path, capfd, monkeypatch):
    real = gen.generate

    def flaky(family, seed, **keywords):
        if seed == 1:
            raise CalibrationError("seed 1: no healthy model after 4 draws of the parameters; node x0 ...")
        return real(family, seed, **keywords)

    monkeypatch.setattr(gen, "generate", flaky)
    assert main(["--nodes", "12", "--no-calibrate", "--count", "3", "--out", str(tmp_path)]) == 1
    assert "default-n12-s1.yaml: seed 1: no healthy model" in capfd.readouterr().err
    assert sorted(path.name for path in tmp_path.glob("*.yaml")) == ["default-n12-s0.yaml", "default-n12-s2.yaml"]


@pytest.mark.parametrize("arguments, message", [
    (["--count", "3"], "--count above 1 needs --out DIR"),
    (["--seed", "-2"], "argument --seed: must be at least 0 and at most 9,223,372,036,854,775,807, not -2"),
])
def test_wrong_usage_exits_2_with_a_message(arguments, message, capfd):
    with pytest.raises(SystemExit) as exit_:
        main(arguments)
    assert exit_.value.code == 2
    assert message in capfd.readouterr().err


@pytest.mark.parametrize("arguments, message", [
    # The command line names the knobs by their flags.
    (["--nodes", "0"], "brevanta-generate: --nodes 0 is out of range: it must be in [1, 1000000]"),
    (["--max-lag", "0"], "brevanta-generate: --self-lag-fraction must be 0 when --max-lag is 0"),
    (["--schema", "a\tb"], "brevanta-generate: --schema must be one line of printable text"),
    (["--kinds", "linear=1,poisson=0.5"], "the shares must sum to 1, not 1.5"),
    (["--family", "/nonexistent/family.yaml"], "/nonexistent/family.yaml: cannot read"),
])
def test_bad_knobs_and_unreadable_family_files_exit_2_before_any_work(arguments, message, capfd):
    assert main(arguments) == 2
    out, err = capfd.readouterr()
    assert out == "" and message in err


FAMILY_FILE = """\
# A family of small layered models.
name: services
structure: layered
nodes: 12
layers: 3
kinds:
  linear: 0.6
  poisson: 0.4
strength: [0.3, 0.5]
"""


def test_a_family_file_gives_the_knobs_and_flags_override_it(tmp_path, capfd):
    path = tmp_path / "family.yaml"
    path.write_text(FAMILY_FILE)
    family = read_family(path)
    assert family == ModelFamily(name="services", structure="layered", nodes=12, layers=3,
                                 kinds=(("linear", 0.6), ("poisson", 0.4)), strength=(0.3, 0.5))
    assert main(["--family", str(path), "--nodes", "9", "--no-calibrate"]) == 0
    assert capfd.readouterr().out == generate(dataclasses.replace(family, nodes=9, calibrate=False), 0).text


@pytest.mark.parametrize("replace, line, message", [
    (("nodes: 12", "nodes: twelve"), 4, "nodes: expected integer, found string 'twelve'"),
    (("layers: 3", "layer: 3"), 5, "unknown key 'layer' (did you mean 'layers'?)"),
    (("strength: [0.3, 0.5]", "strength: [0.3]"), 9, "strength: [0.3] is too short"),
    (("layers: 3", "layers: 30"), 5, "layers 30 is out of range: it must be in [1, 12]"),
    (("  poisson: 0.4", "  poisson: 0.3"), 6, "kinds: the shares must sum to 1, not 0.9"),
    (("nodes: 12", "nodes: [12"), 5, "expected ',' or ']'"),
])
def test_family_file_errors_name_the_file_and_line(tmp_path, capfd, replace, line, message):
    path = tmp_path / "family.yaml"
    path.write_text(FAMILY_FILE.replace(*replace))
    assert main(["--family", str(path)]) == 2
    err = capfd.readouterr().err
    assert err.startswith(f"{path}:{line}: ") and message in err, err


def test_a_family_takes_kinds_as_a_mapping_and_ranges_as_lists_and_stays_hashable():
    family = ModelFamily(kinds={"linear": 0.5, "poisson": 0.5}, strength=[0.2, 0.4])
    assert family == ModelFamily(kinds=(("linear", 0.5), ("poisson", 0.5)), strength=(0.2, 0.4))
    assert hash(family) == hash(ModelFamily(kinds=(("linear", 0.5), ("poisson", 0.5)), strength=(0.2, 0.4)))
