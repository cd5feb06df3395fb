"""brevanta-inject: faults switched on and off at the right steps on every kernel that takes
them, the refusals, the calibration, the case folders, random cases, the baseline ranker, and
the clock kept out of tables, graphs and the checker's findings."""

import hashlib
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

import brevanta
from brevanta_tools import WARM_UP_STEPS
from brevanta_tools.model import check
from brevanta_tools.cases import faults
from brevanta_tools.bench import methods
from brevanta_tools.data import sweep
from brevanta_tools.model.clock import CLOCK_NAME, is_clock
from brevanta_tools.model.config import compose, node_sections
from brevanta_tools.cases.faults import CalibrationError, Fault, FaultError, inject, random_cases, simulate
from brevanta_tools.model.graph import graph_from_text

pytestmark = pytest.mark.tools

TRIAL = 400

# src is uniform on 0..3; x copies it and y copies x (deterministic given src); p is Poisson
# with mean e; b is binomial(10, 1/2); k, u and m draw without evaluating terms.
MODEL = """\
src:
  kernel: {type: uniform, sample_domain: [0, 1, 2, 3]}
  dependencies:
x:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: -50
    upper_bound: 50
    terms:
      - value: 1
        variables: {0: [src]}
  dependencies: {0: [src]}
y:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: -1000
    upper_bound: 1000
    terms:
      - value: 1
        variables: {0: [x]}
  dependencies: {0: [x]}
p:
  kernel:
    type: poisson
    limit: {}
    terms: [{intercept: 1}]
  dependencies:
b:
  kernel: {type: binomial, dim: 10}
  dependencies:
k:
  kernel: {type: constant, value: 2}
  dependencies:
m:
  kernel:
    type: mixed
    noise: 0
    sample_domain: [0]
    mixed_probs: [1]
    kernels: [{type: poisson, limit: {}}]
  dependencies:
"""
NODES = ["src", "x", "y", "p", "b", "k", "m"]
LAST_LINE = MODEL.count("\n")


def case_of(fault, **options):
    return inject(MODEL, fault, trial_steps=TRIAL, **options)


def window(frame, case):
    inside = (frame.index >= case.truth["start"]) & (frame.index <= case.truth["last"])
    return frame[inside], frame[~inside]


@pytest.mark.parametrize("kind, size, expected", [
    ("shift", 10.0, lambda src: src + 10),
    ("stuck", 1.0, lambda src: 50.0),
    ("stuck", -2.0, lambda src: -50.0),
])
def test_linear_faults_hold_exactly_in_the_window_and_nowhere_else(kind, size, expected):
    units = "absolute" if kind == "shift" else "sigma"
    case = case_of(Fault(("x",), 10, 3, kind, size, units), steps=30)
    frame = simulate(case.text, 30)
    inside, outside = window(frame, case)
    assert list(inside.index) == [10, 11, 12]
    assert (inside["x"] == inside["src"].map(expected)).all()
    assert (outside["x"] == outside["src"]).all()  # the two gated terms cancel exactly
    assert (frame["y"] == frame["x"]).all()  # the fault spreads to the child at once


def test_a_shift_in_sigma_units_moves_the_level_by_that_many_standard_deviations():
    case = case_of(Fault(("x",), 8, 5, "shift", 2.0), steps=20)
    truth = case.truth["roots"]["x"]
    # src is uniform on 0..3: sigma sqrt(1.25) up to the trial run's sampling error.
    assert truth["sigma"] == pytest.approx(math.sqrt(1.25), rel=0.15)
    assert truth["size_own"] == pytest.approx(2 * truth["sigma"]) and truth["size_sigma"] == pytest.approx(2.0)
    inside, _ = window(simulate(case.text, 20), case)
    assert np.allclose(inside["x"] - inside["src"], truth["size_own"], rtol=1e-6)


def test_the_count_is_held_at_zero_while_down():
    case = case_of(Fault(("p",), 20, 300, "down", 1.0), steps=600)
    inside, outside = window(simulate(case.text, 600), case)
    assert (inside["p"] == 0).all()
    assert outside["p"].mean() > 2  # mean e: a share of zeros above 1/2 has probability far below 1e-9


# Each window and each stretch outside it holds 1,500 draws; the bounds are 6 standard errors.
@pytest.mark.parametrize("root, kind, size, normal, faulted, variance", [
    ("p", "rate", 4.0, math.e, 4 * math.e, lambda mean: mean),
    ("p", "rate", 0.25, math.e, math.e / 4, lambda mean: mean),
    ("b", "logit", 2.0, 5.0, 10 / (1 + math.exp(-2)), lambda mean: mean * (1 - mean / 10)),
    ("b", "logit", -1.0, 5.0, 10 / (1 + math.exp(1)), lambda mean: mean * (1 - mean / 10)),
])
def test_count_faults_move_the_mean_by_the_link(root, kind, size, normal, faulted, variance):
    case = case_of(Fault((root,), WARM_UP_STEPS + 1500, 1500, kind, size), steps=4500)
    inside, outside = window(simulate(case.text, 4500), case)
    for values, mean in ((inside[root], faulted), (outside[root], normal)):
        assert abs(values.mean() - mean) <= 6 * math.sqrt(variance(mean) / len(values)), (values.mean(), mean)


def test_the_clock_counts_the_main_steps_of_each_call(tmp_path):
    path = tmp_path / "case.yaml"
    path.write_text(case_of(Fault(("x",), 10, 3, "shift", 1.0, "absolute"), steps=20).text, encoding="utf-8")
    simulator = brevanta.Ostrane(str(path))
    simulator.run(9)
    history = simulator.run(9)
    assert [row[CLOCK_NAME] for row in history] == ([0] * WARM_UP_STEPS + list(range(1, 11))) * 2


@pytest.mark.parametrize("fault, options, message", [
    (Fault(("nope",), 10, 3, "shift", 1.0), {}, "--root: 'nope' is not a node"),
    (Fault(("k",), 10, 3, "shift", 1.0), {}, "node 'k' has a constant kernel, whose draws evaluate no terms"),
    (Fault(("src",), 10, 3, "shift", 1.0), {}, "node 'src' has a uniform kernel, whose draws evaluate no terms"),
    (Fault(("m",), 10, 3, "rate", 2.0), {}, "node 'm' has a mixed kernel, whose draws evaluate no terms"),
    (Fault(("p",), 10, 3, "shift", 1.0), {}, "--kind: 'shift' does not apply to node 'p', a poisson kernel; "
                                             "it takes rate, down"),
    (Fault(("x",), 10, 3, "melt", 1.0), {}, "--kind: 'melt' is no fault kind"),
    (Fault(("x",), 5, 3, "shift", 1.0), {}, "--at 5 is inside the warm-up (time steps 0-5)"),
    (Fault(("x",), 26, 1, "shift", 1.0), {"steps": 20}, "--at 26 is past the run, whose main steps run from 6 to 25"),
    (Fault(("x",), 20, 7, "shift", 1.0), {"steps": 20}, "--duration 7: the fault would end after step 25"),
    (Fault(("x",), 10, 0, "shift", 1.0), {}, "--duration 0: a fault lasts 1 step or more"),
    (Fault(("p",), 10, 3, "rate", -2.0), {}, "--size -2.0: --kind rate multiplies the mean by it, so it must be "
                                             "above 0"),
    (Fault(("x",), 10, 3, "shift", 0.0), {}, "--size 0: --kind shift needs a size other than 0"),
    (Fault(("x",), 10, 3, "shift", 1.0, "percent"), {}, "--units: 'percent' is not one of sigma, absolute"),
    (Fault(("x",), 10, 3, "shift", 1.0), {"sli": "x"}, "--sli: 'x' is also a root"),
    (Fault(("x",), 10, 3, "shift", 1.0), {"sli": "zz", "detectable": 3.0}, "--sli: 'zz' is not a node"),
    (Fault(("x",), 10, 3, "shift", 1.0), {"detectable": 3.0}, "--detectable: the model has several sinks"),
    (Fault(("p",), 10, 3, "down", 1.0), {"sli": "y", "detectable": 3.0}, "--kind down has no size to grow"),
    (Fault(("x",), 10, 3, "shift", 1.0, shape="wave"), {}, "--shape: 'wave' is not one of step, ramp"),
    (Fault(("x",), 10, 3, "stuck", 1.0, shape="ramp"), {}, "--kind stuck holds a bound, so it takes the shape step"),
    (Fault(("x",), 10, 9, "shift", 1.0, shape="spikes", every=3), {}, "--width 0: --shape spikes needs --width"),
    (Fault(("x",), 10, 9, "shift", 1.0, shape="spikes", every=3, width=3), {}, "--width 3: a spike lasts fewer"),
    (Fault(("x",), 10, 9, "shift", 1.0, width=3), {}, "--width 3: only --shape spikes takes it"),
    (Fault(("x",), 10, 3, "shift", 1.0, shape="recovery"), {}, "--recovery 0: --shape recovery needs"),
    (Fault(("x",), 10, 3, "shift", 1.0, recovery=2), {}, "--recovery 2: only --shape recovery takes it"),
    (Fault(("x",), 20, 3, "shift", 1.0, shape="recovery", recovery=4), {"steps": 20},
     "--recovery 4: the recovery would end after step 25"),
    (Fault(("x",), 10, 2**24, "shift", 1.0), {"steps": 2**24 + 10}, "as far as the clock's 32-bit float counts"),
])
def test_bad_faults_are_refused_naming_the_field_and_what_is_allowed(fault, options, message):
    with pytest.raises(FaultError) as error:
        case_of(fault, **options)
    # brevanta-inject names each field by its flag (--root for roots), the API by its name.
    assert message in error.value.flagged()
    assert re.sub(r"--([a-z-]+)", lambda flag: "roots" if flag[1] == "root" else flag[1].replace("-", "_"),
                  message) in str(error.value)


@pytest.mark.parametrize("text, message", [
    (MODEL + "brevanta_clock:\n  kernel: {type: constant, value: 1}\n  dependencies:\n",
     f"<model>:{LAST_LINE + 1}: node 'brevanta_clock' clashes with the name the injector keeps for its clock"),
    (MODEL + "x:\n  kernel: {type: constant, value: 1}\n  dependencies:\n",
     f"<model>:{LAST_LINE + 1}: node 'x' is written twice (first at line 4)"),
    (MODEL + "time:\n  kernel: {type: constant, value: 1}\n  dependencies:\n",
     f"<model>:{LAST_LINE + 1}: node 'time' clashes with the column 'time' that the case's tables write"),
    (MODEL + "time_step:\n  kernel: {type: constant, value: 1}\n  dependencies:\n",
     f"<model>:{LAST_LINE + 1}: node 'time_step' clashes with the column 'time_step'"),
    (MODEL.replace("    lower_bound: -50\n", ""),
     "<model>: the model does not run: LinearKernel must contain 'lower_bound'"),
    (MODEL.replace("  dependencies: {0: [src]}\n", "  dependencies: {0: [src], 00: [src]}\n", 1),
     "<model>:13: a key is written twice in one mapping; write it once"),
])
def test_models_the_injector_cannot_fault_are_refused(text, message):
    with pytest.raises(FaultError, match=re.escape(message)):
        inject(text, Fault(("x",), 10, 3, "shift", 1.0), trial_steps=TRIAL)


def test_the_input_is_refused_while_the_trial_run_still_draws_and_the_runs_failure_comes_after(monkeypatch):
    # The trial run goes on beside the model's reading, on a thread of its own.
    release, finished = threading.Event(), threading.Event()

    def trial(*arguments, **keywords):
        release.wait(60)
        finished.set()
        raise RuntimeError("the run failed")

    monkeypatch.setattr(faults, "normal_band", trial)
    twice = MODEL + "x:\n  kernel: {type: constant, value: 1}\n  dependencies:\n"
    with pytest.raises(FaultError, match="node 'x' is written twice"):
        inject(twice, Fault(("x",), 10, 3, "shift", 1.0), trial_steps=TRIAL)
    with pytest.raises(FaultError, match="'nope' is not a node"):
        inject(MODEL, Fault(("nope",), 10, 3, "shift", 1.0), trial_steps=TRIAL)
    with pytest.raises(FaultError, match="melt no fault kind"):
        random_cases(MODEL, 1, seed=0, kinds=["melt"], trial_steps=TRIAL)
    assert not finished.is_set()
    release.set()
    with pytest.raises(FaultError, match="<model>: the model does not run: the run failed"):
        inject(MODEL, Fault(("x",), 10, 3, "shift", 1.0), trial_steps=TRIAL)


def test_a_shared_kernel_is_faulted_only_at_the_root():
    text = MODEL + """\
z:
  kernel: &shared
    type: linear
    sample_domain: [0]
    lower_bound: -50
    upper_bound: 50
    terms: [{value: 1, variables: {0: [src]}}]
  dependencies: {0: [src]}
w:
  kernel: *shared
  dependencies: {0: [src]}
"""
    case = inject(text, Fault(("w",), 10, 3, "shift", 7.0, "absolute"), trial_steps=TRIAL, steps=20)
    inside, _ = window(simulate(case.text, 20), case)
    assert (inside["w"] == inside["src"] + 7).all() and (inside["z"] == inside["src"]).all()


def test_calibration_doubles_the_size_until_the_sli_leaves_its_band():
    # y copies x, so its window mean moves by the shift; its band is 3 sigma = 3.35. Over 400
    # steps, with the band from 2,000, the noise of the comparison has a standard deviation
    # of 0.07: shifts of 0.5, 1 and 2 stay in the band, 4 leaves it (9 of those deviations).
    case = inject(MODEL, Fault(("x",), 50, 400, "shift", 0.5, "absolute"), sli="y", detectable=3.0, steps=500,
                  trial_steps=2000)
    assert case.truth["size_requested"] == 0.5 and case.truth["size"] == 4.0
    calibration = case.truth["calibration"]
    assert calibration["doublings"] == 3 and abs(calibration["window_mean"] - calibration["normal_mean"]) > 3.35


def test_calibration_stops_after_the_allowed_doublings():
    # b does not descend from x: no size moves it.
    with pytest.raises(CalibrationError, match=r"SLI 'b' stayed within its normal band .* after 2 doublings"):
        case_of(Fault(("x",), 50, 200, "shift", 1.0), sli="b", detectable=3.0, steps=300, max_doublings=2)


def test_the_clock_is_invisible_in_tables_graphs_and_the_checker(tmp_path, capsys):
    case = case_of(Fault(("y",), 10, 3, "shift", 1.0), steps=20)
    assert CLOCK_NAME in case.text
    assert list(simulate(case.text, 5).columns) == NODES
    assert sweep.simulated_table(case.text.encode(), 5).column_names == ["time_step", *NODES]
    assert graph_from_text(case.text) == graph_from_text(MODEL)
    assert check.check_text(case.text) == []
    path = tmp_path / "case.yaml"
    path.write_text(case.text, encoding="utf-8")
    assert check.main(["--strict", str(path)]) == 0
    assert check.main(["--graph", str(path)]) == 0
    assert json.loads(capsys.readouterr().out) == graph_from_text(MODEL).to_json()


def entries(text):
    """Each root entry's text, from its key to the next key, by name."""
    starts = [match.start() for match in re.finditer(r"^\w+:", text, re.MULTILINE)] + [len(text)]
    return {text[start:text.index(":", start)]: text[start:end] for start, end in zip(starts, starts[1:])}


@pytest.mark.parametrize("header", ["", "# R&D's model\n"], ids=["plain", "whole document rewritten"])
def test_a_plain_model_keeps_every_entry_but_the_roots_as_written(header):
    text = inject(header + MODEL, Fault(("y",), 20, 5, "shift", 1.0, "absolute"), trial_steps=TRIAL).text
    before, after = entries(MODEL), entries(text.removeprefix(header))
    assert text.startswith(header) and list(after) == [*NODES, CLOCK_NAME]
    kept = [name for name in NODES if after[name].startswith(before[name])]  # the clock's comment follows m
    # Rewriting the whole document writes the flow sequence of p's terms in another style.
    assert kept == [name for name in NODES if name not in ({"y"} if not header else {"y", "p"})]
    assert "brevanta_clock" in after["y"] and "brevanta_clock" not in before["y"]


@pytest.mark.parametrize("section", [
    "  kernel: {type: constant, value: 1}\n  dependencies:\n",
    # The clock's section with one number changed.
    "  kernel: {type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 16777216,\n"
    "           terms: [{intercept: 2, value: 1, variables: {1: [brevanta_clock]}}]}\n"
    "  dependencies: {1: [brevanta_clock]}\n",
])
def test_a_user_node_of_the_clocks_name_stays_a_node(section):
    text = f"a:\n  kernel: {{type: constant, value: 1}}\n  dependencies:\n{CLOCK_NAME}:\n{section}"
    assert sweep.simulated_table(text.encode(), 3).column_names == ["time_step", "a", CLOCK_NAME]
    assert graph_from_text(text).nodes == ["a", CLOCK_NAME]
    assert not any(is_clock(found.name, found.section) for found in node_sections(compose(text)))


def test_the_clocks_section_under_another_name_is_a_node():
    case = case_of(Fault(("y",), 10, 3, "shift", 1.0), steps=20)
    renamed = case.text.replace(CLOCK_NAME, "ticks")
    assert sweep.simulated_table(renamed.encode(), 3).column_names == ["time_step", *NODES, "ticks"]


def test_a_case_folder_holds_the_data_and_the_truth(tmp_path):
    case = case_of(Fault(("x", "y"), 20, 5, "shift", 1.0), steps=40)
    folder = faults.write_case(case, tmp_path / "case", steps=40, parameters={"config": "model.yaml"})
    assert sorted(path.name for path in tmp_path.iterdir()) == ["case"]  # no temporary folder left
    assert sorted(path.name for path in folder.iterdir()) == [
        "config.yaml", "data.csv", "graph.json", "info.json", "inject_time.txt", "root_cause.txt"]
    data = pd.read_csv(folder / "data.csv")
    assert list(data.columns) == ["time", *NODES]
    assert list(data["time"]) == list(range(WARM_UP_STEPS, WARM_UP_STEPS + 40))
    assert (folder / "inject_time.txt").read_text() == "20\n"
    assert (folder / "root_cause.txt").read_text() == "x\ny\n"
    assert json.loads((folder / "graph.json").read_text()) == graph_from_text(MODEL).to_json()
    info = json.loads((folder / "info.json").read_text())
    assert {key: info["parameters"][key] for key in ("roots", "at", "duration", "kind", "size", "steps", "config")} \
        == {"roots": ["x", "y"], "at": 20, "duration": 5, "kind": "shift", "size": 1.0, "steps": 40,
            "config": "model.yaml"}
    assert info["truth"]["root_causes"] == ["x", "y"] and (info["truth"]["start"], info["truth"]["last"]) == (20, 24)
    assert info["truth"]["sli"] is None and info["parameters"]["detect_delay"] == 0
    assert info["truth"]["model_sha256"] == hashlib.sha256(MODEL.encode()).hexdigest()
    assert info["config_sha256"] == hashlib.sha256((folder / "config.yaml").read_bytes()).hexdigest()
    assert info["brevanta_version"]


def test_a_case_folder_is_written_whole_or_not_at_all(tmp_path, monkeypatch):
    case = case_of(Fault(("x",), 20, 5, "shift", 1.0), steps=40)

    def fail(text, steps, **keywords):
        raise OSError("disk full")

    (tmp_path / "taken").mkdir()
    with pytest.raises(FileExistsError):
        faults.write_case(case, tmp_path / "taken", steps=40)
    monkeypatch.setattr(faults, "simulate", fail)
    with pytest.raises(OSError, match="disk full"):
        faults.write_case(case, tmp_path / "case", steps=40)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["taken"]


def test_random_cases_are_fixed_by_the_seed():
    options = {"steps": 200, "trial_steps": TRIAL}
    first = [case.fault for case in random_cases(MODEL, 12, seed=7, **options)]
    again = [case.fault for case in random_cases(MODEL, 12, seed=7, **options)]
    other = [case.fault for case in random_cases(MODEL, 12, seed=8, **options)]
    assert first == again and first != other
    for fault in first:
        assert set(fault.roots) <= {"x", "y", "p", "b"} and len(set(fault.roots)) == len(fault.roots) >= 1
        assert WARM_UP_STEPS + 200 // 3 <= fault.at <= WARM_UP_STEPS + 100 and 20 <= fault.duration <= 40
        low, high = faults.DEFAULT_SIZES[fault.kind]
        assert low <= abs(fault.size) <= high


# A shift in sigma units calibrated at an SLI: the case's size and truth come from the
# trial run and the runs after each doubling, its data.csv from the case's own run.
CALIBRATED = ["--root", "x", "--at", "20", "--duration", "5", "--kind", "shift", "--size", "0.1",
              "--sli", "y", "--detectable", "0.5"]


def folder_bytes(folder):
    return {path.relative_to(folder).as_posix(): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


@pytest.mark.parametrize("arguments", [
    [*CALIBRATED, "--seed", "3"],
    ["--random", "2", "--seed", "3", "--sli", "y", "--detectable", "0.5"],
])
def test_a_seed_gives_the_same_case_folder_byte_for_byte_in_another_process(tmp_path, arguments):
    config = tmp_path / "model.yaml"
    config.write_text(MODEL, encoding="utf-8")
    command = [str(config), "--trial-steps", str(TRIAL), "--steps", "60", *arguments]
    assert faults.main([*command, "--case", str(tmp_path / "here")]) == 0
    root = pathlib.Path(__file__).resolve().parent.parent
    script = ("import sys; from brevanta_tools.cases.faults import main; "
              f"sys.exit(main({[*command, '--case', str(tmp_path / 'there')]!r}))")
    child = subprocess.run([sys.executable, "-c", script], env={**os.environ, "PYTHONPATH": str(root)},
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    here = folder_bytes(tmp_path / "here")
    assert here == folder_bytes(tmp_path / "there")
    other = [*command[:-1], "4", "--case", str(tmp_path / "other")]
    assert faults.main(other) == 0
    assert all(here[name] != data for name, data in folder_bytes(tmp_path / "other").items()
               if name.endswith("data.csv"))


def test_a_case_without_a_seed_records_the_one_it_drew_which_makes_it_again(tmp_path):
    config = tmp_path / "model.yaml"
    config.write_text(MODEL, encoding="utf-8")
    command = [str(config), "--trial-steps", str(TRIAL), "--steps", "60", *CALIBRATED]
    assert faults.main([*command, "--case", str(tmp_path / "drawn")]) == 0
    seed = json.loads((tmp_path / "drawn" / "info.json").read_text())["parameters"]["seed"]
    assert faults.main([*command, "--seed", str(seed), "--case", str(tmp_path / "again")]) == 0
    assert folder_bytes(tmp_path / "drawn") == folder_bytes(tmp_path / "again")


def test_random_cases_with_an_sli_draw_roots_upstream_of_it():
    cases = random_cases(MODEL, 6, seed=1, sli="y", detectable=3.0, steps=200, trial_steps=TRIAL,
                         sizes={**faults.DEFAULT_SIZES, "shift": (4.0, 5.0)})
    assert {case.fault.roots for case in cases if case} == {("x",)}
    assert all(case and case.truth["calibration"]["sli"] == "y" and case.truth["sli"] == "y" for case in cases)


def test_the_baseline_ranker_puts_the_largest_jump_first():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(100, 4)), columns=["a", "b", "c", "d"], index=range(6, 106))
    frame.loc[60:, "c"] += 20
    frame.loc[60:, "a"] += 10
    frame["d"] = 1.0
    assert faults.rank_root_causes(frame, 60)[:2] == ["c", "a"]
    frame.loc[80, "d"] = 1.5  # constant before the start and moved after it
    assert faults.rank_root_causes(frame, 60)[0] == "d"


def test_the_baseline_ranker_takes_data_csv_as_read_and_never_ranks_time(tmp_path):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(100, 3)), columns=["a", "b", "c"],
                         index=pd.RangeIndex(6, 106, name="time")).astype(np.float32)
    frame.loc[60:, "b"] += 5
    faults.write_case_folder(tmp_path, frame, "", graph_from_text("a: {}"), {"roots": ["b"]}, {"start": 60}, {})
    table = pd.read_csv(tmp_path / "data.csv")
    context = methods.RunContext(model="case", replicate=0, nodes=("a", "b", "c"), max_lag=0, seed=0, fault_start=60)
    expected = faults.rank_root_causes(frame, 60)
    assert expected[0] == "b"
    assert faults.rank_root_causes(table, 60) == methods.baseline_ranker(table, context) == expected


@pytest.mark.parametrize("arguments, message", [
    (["--root", "nope", "--at", "10", "--duration", "3", "--kind", "shift", "--size", "1"], "--root: 'nope'"),
    (["--root", "x", "--at", "3", "--duration", "3", "--kind", "shift", "--size", "1"], "--at 3 is inside the warm-up"),
    (["--root", "p", "--at", "10", "--duration", "3", "--kind", "rate", "--size", "-1"], "must be above 0"),
    (["--random", "2", "--seed", "1", "--root", "x"], "--random draws every fault itself: leave out --root"),
    (["--random", "2", "--seed", "1", "--kinds", "shift,melt"], "--kinds: melt no fault kind"),
    (["--random", "2", "--seed", "1", "--starts", "2,5"], "is inside the warm-up (time steps 0-5)"),
    (["--random", "2", "--seed", "1", "--durations", "9,3"], "'9,3': LO is above HI"),
])
def test_the_command_refuses_before_writing_anything(tmp_path, capsys, arguments, message):
    config = tmp_path / "model.yaml"
    config.write_text(MODEL, encoding="utf-8")
    try:
        out = [] if "--random" in arguments else ["--out", str(tmp_path / "out.yaml")]
        status = faults.main([str(config), *arguments, *out, "--case", str(tmp_path / "case")])
    except SystemExit as usage:  # argparse's own refusal
        status = usage.code
    assert status == 2 and message in capsys.readouterr().err
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model.yaml"]


def test_the_command_writes_a_configuration_and_cases(tmp_path, capsys):
    config = tmp_path / "model.yaml"
    config.write_text(MODEL, encoding="utf-8")
    common = ["--trial-steps", str(TRIAL), "--steps", "60"]
    assert faults.main([str(config), "--root", "x", "--at", "20", "--duration", "5", "--kind", "shift", "--size",
                        "3", "--units", "absolute", "--out", str(tmp_path / "out.yaml"), *common]) == 0
    assert "shift fault on x at steps 20-24, size used 3" in capsys.readouterr().err
    assert sweep.simulated_table((tmp_path / "out.yaml").read_bytes(), 3).column_names == ["time_step", *NODES]
    assert faults.main([str(config), "--random", "3", "--seed", "5", "--case", str(tmp_path / "cases"),
                        "--starts", "30,30", "--durations", "4,4", "--kinds", "rate", *common]) == 0
    assert sorted(path.name for path in (tmp_path / "cases").iterdir()) == ["0", "1", "2"]
    for index in range(3):
        info = json.loads((tmp_path / "cases" / str(index) / "info.json").read_text())
        assert (info["truth"]["start"], info["truth"]["last"], info["truth"]["kind"]) == (30, 33, "rate")
        assert info["parameters"]["seed"] == 5 and info["parameters"]["case"] == index
    assert faults.main([str(config), "--root", "x", "--at", "20", "--duration", "5", "--kind", "shift", "--size",
                        "0.1", "--units", "absolute", "--monitor", "b", "--detectable", "3", *common]) == 1


def test_the_example_plot_marks_a_cases_fault_window_and_root(tmp_path):
    case = case_of(Fault(("x",), 20, 5, "shift", 1.0), steps=40)
    folder = faults.write_case(case, tmp_path / "case", steps=40)
    root = pathlib.Path(__file__).resolve().parent.parent
    path = os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, str(root / "examples" / "plot.py"), "--case", str(folder)], cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": path}, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "wrote case.png"
    assert (tmp_path / "case.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# (fault's shape options, the level x - src at each step 8 .. 19, for a shift of 6 from step 10)
SHAPED = {
    "step": ({"duration": 4}, [0, 0, 6, 6, 6, 6, 0, 0, 0, 0, 0, 0], [[10, 13]]),
    "ramp": ({"duration": 4, "shape": "ramp"}, [0, 0, 1.5, 3, 4.5, 6, 0, 0, 0, 0, 0, 0], [[10, 13]]),
    "spikes": ({"duration": 8, "shape": "spikes", "every": 3, "width": 2}, [0, 0, 6, 6, 0, 6, 6, 0, 6, 6, 0, 0],
               [[10, 11], [13, 14], [16, 17]]),
    "spikes cut by the window": ({"duration": 7, "shape": "spikes", "every": 3, "width": 2},
                                 [0, 0, 6, 6, 0, 6, 6, 0, 6, 0, 0, 0], [[10, 11], [13, 14], [16, 16]]),
    "recovery": ({"duration": 3, "shape": "recovery", "recovery": 3}, [0, 0, 6, 6, 6, 4.5, 3, 1.5, 0, 0, 0, 0],
                 [[10, 15]]),
}


@pytest.mark.parametrize("options, levels, intervals", SHAPED.values(), ids=SHAPED.keys())
def test_each_shape_switches_on_and_off_at_exactly_its_steps(options, levels, intervals):
    case = case_of(Fault(("x",), 10, kind="shift", size=6.0, units="absolute", **options), steps=30)
    frame = simulate(case.text, 30)
    level = (frame["x"] - frame["src"]).astype(np.float64)
    assert level.loc[8:19].to_numpy() == pytest.approx(levels, rel=1e-6, abs=0)
    assert (level.loc[20:] == 0).all() and (level.loc[:7] == 0).all()  # each pair of terms cancels exactly
    assert case.truth["intervals"] == intervals and case.truth["last"] == intervals[-1][1]
    assert case.truth["shape"] == options.get("shape", "step")


# a -> b -> c, each a copy of its parent (a drawn from 0): c is the only sink.
CHAIN = "".join(f"""\
{name}:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: -50
    upper_bound: 50
    terms: [{{value: 1, variables: {{0: [{parent}]}}}}]
  dependencies: {{0: [{parent}]}}
""" for name, parent in (("a", "src"), ("b", "a"), ("c", "b"))).replace("{0: [src]}", "")


def test_a_single_sink_is_the_sli_named_in_the_case_folder_and_never_a_root(tmp_path):
    assert faults.default_sli(CHAIN) == "c" and faults.default_sli(MODEL) is None
    case = inject(CHAIN, Fault(("a",), 10, 3, "shift", 1.0, "absolute"), trial_steps=TRIAL, steps=20)
    folder = faults.write_case(case, tmp_path / "case", steps=20)
    assert (folder / "sli.txt").read_text() == "c\n"
    assert json.loads((folder / "info.json").read_text())["truth"]["sli"] == "c"
    assert inject(CHAIN, Fault(("a",), 10, 3, "shift", 1.0, "absolute"), sli="b", trial_steps=TRIAL,
                  steps=20).truth["sli"] == "b"
    with pytest.raises(FaultError, match="sli: 'c' is also a root"):
        inject(CHAIN, Fault(("c",), 10, 3, "shift", 1.0, "absolute"), trial_steps=TRIAL, steps=20)


def test_a_detection_delay_shifts_inject_time_only(tmp_path):
    case = case_of(Fault(("x",), 20, 5, "shift", 1.0), steps=40)
    folder = faults.write_case(case, tmp_path / "case", steps=40, detect_delay=3)
    assert (folder / "inject_time.txt").read_text() == "23\n"
    info = json.loads((folder / "info.json").read_text())
    assert info["truth"]["start"] == 20 and info["parameters"]["detect_delay"] == 3
    with pytest.raises(FaultError, match="detect_delay 26: from 0 to 25 steps"):
        faults.write_case(case, tmp_path / "late", steps=40, detect_delay=26)


def test_an_invisible_random_case_is_drawn_again_from_its_own_stream(monkeypatch):
    options = {"sli": "y", "detectable": 3.0, "steps": 200, "trial_steps": TRIAL}
    once = random_cases(MODEL, 3, seed=4, **options)
    injected, calls = faults.inject, []

    def second_case_invisible_twice(text, fault, **keywords):
        calls.append(fault)
        if len(calls) in (2, 3):  # case 1's first draw and its first redraw
            raise CalibrationError("not visible")
        return injected(text, fault, **keywords)

    monkeypatch.setattr(faults, "inject", second_case_invisible_twice)
    cases = random_cases(MODEL, 3, seed=4, **options)
    assert [case.fault for case in (cases[0], cases[2])] == [once[0].fault, once[2].fault]  # no other case moved
    assert calls[1] == once[1].fault and cases[1].fault not in (calls[1], calls[2])
    assert [case.truth["redraws"] for case in cases] == [0, 2, 0]


def test_a_case_never_visible_is_skipped_with_a_line_and_the_batch_goes_on(tmp_path, capsys, monkeypatch):
    config = tmp_path / "model.yaml"
    config.write_text(MODEL, encoding="utf-8")
    drawn = []

    def invisible(text, fault, **keywords):
        drawn.append(fault)
        raise CalibrationError("not visible")

    monkeypatch.setattr(faults, "inject", invisible)
    assert faults.main([str(config), "--random", "2", "--seed", "6", "--sli", "y", "--detectable", "3",
                        "--steps", "60", "--trial-steps", str(TRIAL), "--case", str(tmp_path / "cases")]) == 0
    err = capsys.readouterr().err
    assert err.count("skipped") == 2 and "case 1 skipped: its fault was not visible at the SLI in 11 draws" in err
    assert len(drawn) == 2 * (faults.MAX_REDRAWS + 1) == len(set(drawn))
    assert list((tmp_path / "cases").iterdir()) == []
