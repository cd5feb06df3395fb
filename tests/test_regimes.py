"""Regime changes inside a run: switches land at their step, the truth gives each regime's steps
and graph, and the data gains no column."""

import json

import numpy as np
import pandas as pd
import pytest

from brevanta_tools.cases import faults
from brevanta_tools import simulate
from brevanta_tools.model.hidden import hidden_of_text
from brevanta_tools.data.regimes import RegimeError, Switch, Trend, apply_regimes, parse_change
from brevanta_tools.simulation import WARM_UP_STEPS

pytestmark = pytest.mark.tools

STEPS = 60
LAST = WARM_UP_STEPS + STEPS - 1
# x picks 1, 2 or 3; y is exactly 2 x one step back; z is y plus noise picks.
MODEL = """\
# hidden: h
x:
  kernel:
    type: uniform
    sample_domain: [1, 2, 3]
  dependencies:
h:
  kernel:
    type: uniform
    sample_domain: [0]
  dependencies:
y:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: -1000
    upper_bound: 1000
    terms:
      - value: 2
        variables:
          1: [x]
      - value: 1
        variables:
          0: [h]
  dependencies:
    0: [h]
    1: [x]
z:
  kernel:
    type: linear
    noise: 0.3
    sample_domain: [-1, 1]
    lower_bound: -1000
    upper_bound: 1000
    terms:
      - value: 1
        variables:
          0: [y]
  dependencies:
    0: [y]
"""


def run(changes):
    text, truth = apply_regimes(MODEL, changes, STEPS)
    frame = simulate(text.encode(), STEPS, seed=3).to_pandas()
    return frame, truth


def y_expected(frame, scale):
    """y as 2 x one step back times `scale` (per step)."""
    return 2 * frame["x"].shift(1).to_numpy() * scale


@pytest.mark.parametrize("every", [0, 7])
def test_an_intercept_switch_lands_at_its_step_and_the_truth_gives_its_runs(every):
    frame, truth = run([Switch("y", 20, every=every, intercept=100)])
    on = np.zeros(len(frame), dtype=bool)
    for first, last in truth["regimes"][1]["intervals"]:
        on |= (frame.index >= first) & (frame.index <= last)
    steps = frame.index.to_numpy()
    expected = (steps >= 20) & (((steps - 20) // every) % 2 == 0 if every else True)
    assert (on == expected).all()
    moved = frame["y"].to_numpy() - y_expected(frame, 1)
    assert (moved[1:] == np.where(on, 100, 0)[1:]).all()
    assert truth["regimes"][0]["switches"] == [] and truth["regimes"][1]["switches"] == [0]
    assert truth["regimes"][0]["intervals"][0] == [WARM_UP_STEPS, 19]
    spans = [span for regime in truth["regimes"] for span in regime["intervals"]]
    assert sorted(spans)[-1][1] == LAST and sum(high - low + 1 for low, high in spans) == STEPS


def test_a_coefficient_switched_to_0_removes_its_edge_from_that_regime_only():
    frame, truth = run([Switch("y", 30, parent="x", lag=1, coefficient=0)])
    y = frame["y"].to_numpy()
    steps = frame.index.to_numpy()
    assert (y[1:][steps[1:] < 30] == y_expected(frame, 1)[1:][steps[1:] < 30]).all()
    assert (y[steps >= 30] == 0).all()
    before, after = truth["regimes"]
    assert before["intervals"] == [[WARM_UP_STEPS, 29]] and after["intervals"] == [[30, LAST]]
    assert {"parent": "x", "child": "y", "lag": 1} in before["graph"]["edges"]
    assert {"parent": "x", "child": "y", "lag": 1} not in after["graph"]["edges"]
    assert truth["changes"][0]["coefficient_before"] == 2


def test_a_trend_grows_by_its_slope_each_step_from_its_start():
    frame, truth = run([Trend("y", 40, 0.5)])
    moved = frame["y"].to_numpy() - y_expected(frame, 1)
    steps = frame.index.to_numpy()
    assert (moved[1:] == np.where(steps >= 40, 0.5 * (steps - 40), 0)[1:]).all()
    assert [regime["intervals"] for regime in truth["regimes"]] == [[[WARM_UP_STEPS, LAST]]]


def test_the_case_gains_no_column_and_its_info_gives_the_regimes(tmp_path):
    model = tmp_path / "model.yaml"
    model.write_text(MODEL)
    arguments = [str(model), "--root", "y", "--at", "30", "--duration", "10", "--kind", "shift", "--size", "1",
                 "--units", "absolute", "--seed", "5", "--steps", str(STEPS)]
    assert faults.main([*arguments, "--case", str(tmp_path / "plain")]) == 0
    assert faults.main([*arguments, "--case", str(tmp_path / "switched"), "--switch", "node=z,at=45,intercept=3",
                        "--trend", "node=y,at=20,slope=0.25"]) == 0
    plain, switched = (pd.read_csv(tmp_path / name / "data.csv") for name in ("plain", "switched"))
    assert list(switched.columns) == list(plain.columns) == ["time", "x", "y", "z"]
    info = json.loads((tmp_path / "switched" / "info.json").read_text())
    regimes = info["truth"]["regimes"]["regimes"]
    assert [regime["intervals"] for regime in regimes] == [[[WARM_UP_STEPS, 44]], [[45, LAST]]]
    assert [change["type"] for change in info["truth"]["regimes"]["changes"]] == ["switch", "trend"]
    assert hidden_of_text((tmp_path / "switched" / "config.yaml").read_text()) == ["h"]


@pytest.mark.parametrize("flag, value, message", [
    ("--switch", "node=y,at=20,size=3", "'size' is not one of node, at, every"),
    ("--switch", "node=y,at=twenty,intercept=1", "at must be a whole number, not 'twenty'"),
    ("--trend", "node=y,slope=1", "give at"),
    ("--switch", "node=q,at=20,intercept=1", "'q' is not a node of the model"),
    ("--switch", "node=x,at=20,intercept=1", "node 'x' has a uniform kernel"),
    ("--switch", "node=y,at=2,intercept=1", f"at 2 is outside the run's main steps, {WARM_UP_STEPS} to {LAST}"),
    ("--switch", "node=y,at=20,parent=z,coefficient=1", "node 'y' does not read 'z' at lag 0"),
    ("--switch", "node=y,at=20,every=-3,intercept=1", "every -3 must be 0"),
    ("--switch", "node=y,at=20", "give an intercept other than 0"),
    ("--trend", "node=y,at=20,slope=inf", "must be finite numbers"),
])
def test_bad_regime_changes_are_refused_in_one_line_before_any_run(tmp_path, capfd, flag, value, message):
    with pytest.raises(RegimeError, match=message):
        apply_regimes(MODEL, [parse_change(flag, value)], STEPS)
    model = tmp_path / "model.yaml"
    model.write_text(MODEL)
    assert faults.main([str(model), "--root", "y", "--at", "30", "--duration", "10", "--kind", "shift", "--size",
                        "1", "--steps", str(STEPS), "--case", str(tmp_path / "case"), flag, value]) == 2
    err = capfd.readouterr().err
    assert err.startswith("brevanta-inject: ") and message in err and err.count("\n") == 1
    assert not (tmp_path / "case").exists()


@pytest.mark.parametrize("change, steps, message", [
    (Switch("y", 20, every=-3, intercept=1), STEPS, "switch: every -3 must be 0 (switch once)"),
    (Trend("y", 2, 1.0), STEPS, f"trend: at 2 is outside the run's main steps, {WARM_UP_STEPS} to {LAST}"),
    (Switch("y", 20, intercept=1), 0, "steps 0: a run has from 1 to"),
])
def test_the_api_names_the_change_and_its_parameters_and_the_command_line_its_flags(change, steps, message):
    with pytest.raises(RegimeError) as error:
        apply_regimes(MODEL, [change], steps)
    assert str(error.value).startswith(message) and "--" not in str(error.value)
    assert error.value.flagged().startswith(f"--{message}")
