"""The axes of realistic data in plans and bench runs: level 0 changes nothing, each variant's data
and truth, missing values as nulls, empty CSV fields and a clear error, levels refused with their
plan line; the audit's sortability and free baselines, and the degradation by level."""

import json
import pathlib
import shutil

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

from brevanta_tools.bench import runner as bench, methods, plan
from brevanta_tools.data.audit import audit as audit_of
from brevanta_tools.data.axes import Aggregation, DataAxes, Missing, Standardisation
from brevanta_tools.bench.report import degradation
from brevanta_tools.bench.export import tigramite_graph
from brevanta_tools.cases.generate import ModelFamily, generate
from brevanta_tools.model.graph import Edge, TrueGraph, graph_from_text
from brevanta_tools.model.hidden import hidden_of_text
from brevanta_tools.scoring.score import read_estimate, read_truth, score
from brevanta_tools.model.timescale import subsampled_graph

from test_bench import OUTPUTS, ROOT, outputs, run_bench
from test_sweep import scheduler  # noqa: F401 (the fixture)

pytestmark = pytest.mark.tools

STEPS = 80
PLAN = """\
seed: 11
models:
  - files: [alarms.yaml]
    faults:
      - {roots: [alarms], at: 40, duration: 20, kind: rate, size: 4}
data:
  steps: %(steps)d
%(axes)smethods:
  - name: lagged-correlation
    params: {tau_max: 2}
  - name: baseline-ranker
"""
LEVEL_ZERO = """\
  aggregation: none
  measurement_noise: [0]
  missing: {mcar: 0}
  standardisation: none
"""
VARIED = """\
  missing: [none, mcar:0.2]
  aggregation: [none, subsample:2]
  grid: one-at-a-time
"""


def write_plan(folder: pathlib.Path, axes: str, steps: int = STEPS) -> pathlib.Path:
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(ROOT / "examples" / "alarms.yaml", folder / "alarms.yaml")
    path = folder / "plan.yaml"
    path.write_text(PLAN % {"steps": steps, "axes": axes})
    return path


def test_every_axis_at_level_zero_gives_the_outputs_of_the_plan_without_it(scheduler, tmp_path):  # noqa: F811
    runs = {}
    for name, axes in (("bare", ""), ("zero", LEVEL_ZERO)):
        write_plan(tmp_path / name, axes)
        result = run_bench("plan.yaml", "--out", "out", "--scheduler", scheduler, "--export", "rca-cases",
                           cwd=tmp_path / name)
        assert result.returncode == 0, result.stderr
        runs[name] = tmp_path / name / "out"
    assert plan.read_plan(tmp_path / "zero" / "plan.yaml").axes == (DataAxes(),)
    assert set(OUTPUTS) <= {part.split("/")[0] for part in outputs(runs["bare"])}
    assert outputs(runs["bare"]) == outputs(runs["zero"])
    timings = ["seconds", "peak_memory_mib"]
    pd.testing.assert_frame_equal(*(pd.read_parquet(out / "scores.parquet").drop(columns=timings)
                                    for out in runs.values()))


@pytest.fixture(scope="module")
def varied(scheduler, tmp_path_factory):  # noqa: F811 (the fixture)
    """A run of a plan whose data vary along two axes, one at a time, exported as case folders."""
    folder = tmp_path_factory.mktemp("varied")
    write_plan(folder, VARIED)
    result = run_bench("plan.yaml", "--out", "out", "--scheduler", scheduler, "--export", "rca-cases", cwd=folder)
    return folder / "out", result


def test_each_variant_is_a_dataset_of_the_same_run_labelled_with_its_levels(varied):
    out, result = varied
    scores = pd.read_parquet(out / "scores.parquet")
    # Three variants (none, mcar:0.2, subsample:2), each of the model and its fault case.
    assert sorted(zip(scores["aggregation"], scores["missing"], scores["method"])) == sorted(
        (aggregation, missing, method) for aggregation, missing in
        (("none", "none"), ("none", "mcar:0.2"), ("subsample:2", "none"))
        for method in ("lagged-correlation", "baseline-ranker"))
    manifest = json.loads((out / "manifest.json").read_text())
    tables = {name: pq.read_table(out / name) for name in manifest["files"] if name.endswith(".parquet")
              and name.startswith("data/")}
    assert len(tables) == 6 and len(manifest["seeds"]["axes"]) == 4
    plain = {name: table for name, table in tables.items() if b"brevanta.axes" not in table.schema.metadata}
    for name, table in tables.items():
        if name in plain:
            continue
        levels = json.loads(table.schema.metadata[b"brevanta.axes"])["levels"]
        [base] = [other for other in plain if name.startswith(other.removesuffix(".parquet"))]
        raw = plain[base].to_pandas().set_index("time_step")
        frame = table.to_pandas().set_index("time_step")
        if "missing" in levels:
            # Every value present is the run's own; a fifth of them are nulls.
            assert frame.isna().to_numpy().mean() == pytest.approx(0.2, abs=0.06)
            assert frame.where(frame.notna(), raw).equals(raw)
            assert table.column("alarms").null_count == frame["alarms"].isna().sum()
        else:
            assert levels == {"aggregation": "subsample:2"}
            pd.testing.assert_frame_equal(frame, raw.iloc[1::2])
    assert "0 failed" not in (out / "report.md").read_text()
    assert "MissingValuesError" in result.stdout


def test_the_truth_of_an_aggregated_variant_is_on_the_coarse_grid_and_scores_it(varied):
    out, _ = varied
    scores = pd.read_parquet(out / "scores.parquet")
    row = scores[(scores["aggregation"] == "subsample:2") & (scores["method"] == "lagged-correlation")].iloc[0]
    [truth_name] = [name for name in json.loads((out / "manifest.json").read_text())["files"]
                    if name.endswith(".truth.json") and name.startswith("data/") and row["model"] in name
                    and "-f0" not in name]
    coarse = read_truth(out / truth_name)
    fine = graph_from_text((ROOT / "examples" / "alarms.yaml").read_text())
    assert coarse == subsampled_graph(fine, 2)
    assert coarse != fine
    estimate = read_estimate(out / row["estimate"], coarse)
    assert score(coarse, estimate, convention="causal-learn")["adjacency"]["f1"] == row["adjacency.f1"]


def test_missing_values_are_empty_csv_fields_and_a_method_that_cannot_take_them_errs(varied):
    out, _ = varied
    scores = pd.read_parquet(out / "scores.parquet")
    ranker = scores[scores["method"] == "baseline-ranker"].set_index("missing")
    assert ranker.loc["none", "status"].tolist() == ["ok", "ok"]
    assert ranker.loc["mcar:0.2", "status"] == "error"
    assert ranker.loc["mcar:0.2", "error"].startswith("MissingValuesError: baseline-ranker does not take missing "
                                                      "values, and ")
    assert scores.loc[scores["method"] == "lagged-correlation", "status"].eq("ok").all()
    cases = sorted((out / "exports" / "rca-cases").iterdir())
    assert len(cases) == 3
    rows = [line.split(",") for case in cases for line in (case / "data.csv").read_text().splitlines()[1:]]
    assert any("" in row for row in rows) and not any("nan" in map(str.lower, row) for row in rows)


@pytest.mark.parametrize("data, line, message", [
    ("  missing: mcar:1.2\n", 8, "data.missing: missing mcar:1.2: the rate must be a number in [0, 1)"),
    ("  missing: [none, {blocks: {rate: 0.1}}]\n", 8,
     "data.missing.1: missing {'blocks': {'rate': 0.1}}: blocks takes a mapping {rate: RATE, length: LENGTH}"),
    ("  aggregation:\n    - mean:2\n    - mean:0\n", 10,
     "data.aggregation.1: aggregation mean:0: k must be an integer"),
    ("  measurement_noise: [0.1, -1]\n", 8, "data.measurement_noise.1: measurement_noise -1: the share"),
    ("  standardisation: [zscore, zscore]\n", 8, "data.standardisation.1: the level zscore is listed twice"),
    ("  aggregation: subsample:100\n", 8,
     "data.aggregation: aggregation subsample:100: k = 100 is more than the run's 80 steps (data.steps 80)"),
    ("  aggregation: [none, sum:10]\n  missing: blocks:0.1:10\n", 9,
     "data.missing: missing blocks:0.1:10: a block of 10 steps is longer than the run's 8 steps"),
    ("  grid: diagonal\n", 8, "data.grid: 'diagonal' is not one of ['product', 'one-at-a-time']"),
], ids=["rate", "blocks without length", "k of 0", "negative noise", "twice", "subsample past the run",
        "blocks past the aggregated run", "grid"])
def test_a_level_out_of_range_is_refused_with_its_plan_line(data, line, message, tmp_path):
    path = write_plan(tmp_path, data)
    with pytest.raises(plan.PlanError) as error:
        plan.read_plan(path)
    assert str(error.value).startswith(f"{path}:{line}: ") and message in str(error.value)


@pytest.mark.parametrize("grid, expected", [
    ("product", [("none", "none"), ("none", "zscore"), ("mean:2", "none"), ("mean:2", "zscore"),
                 ("subsample:3", "none"), ("subsample:3", "zscore")]),
    ("one-at-a-time", [("none", "none"), ("mean:2", "none"), ("subsample:3", "none"), ("none", "zscore")]),
])
def test_the_grid_of_a_plans_levels(grid, expected):
    levels = {"aggregation": (Aggregation(), Aggregation("mean", 2), Aggregation("subsample", 3)),
              "standardisation": (Standardisation(), Standardisation("zscore"))}
    assert [(axes.aggregation.text(), axes.standardisation.text()) for axes in plan.variants(levels, grid)] == expected


def test_lagged_correlation_leaves_missing_values_out_pair_by_pair():
    rng = np.random.default_rng(4)
    values = rng.standard_normal((400, 3))
    values[1:, 1] += values[:-1, 0]
    context = methods.RunContext("m", 0, ("a", "b", "c"), 1, 0)
    holes = values.copy()
    holes[np.isnan(Missing("mcar", 0.3).apply(values.astype(np.float32), 1))] = np.nan
    found = methods.lagged_correlation(pd.DataFrame(holes, columns=["a", "b", "c"]), context)
    # a -> b at lag 1, by the steps where a's value before and b's are both present.
    kept = ~np.isnan(holes[:-1, 0]) & ~np.isnan(holes[1:, 1])
    expected = np.corrcoef(holes[:-1, 0][kept], holes[1:, 1][kept])[0, 1]
    assert found["val_matrix"][0, 1, 1] == pytest.approx(expected, rel=1e-9)
    assert found["graph"][0, 1, 1] == "-->" and found["graph"][2, 1, 1] == ""


def test_a_method_says_whether_it_takes_missing_values():
    holes = pd.DataFrame({"a": [1.0, np.nan, 3.0]})

    def plain(data, context):
        return []

    def tolerant(data, context):
        return []

    tolerant.takes_missing = True  # type: ignore[attr-defined]
    methods.check_missing("pkg.mod:tolerant", tolerant, holes)
    methods.check_missing("pcmciplus", methods.pcmciplus, holes)
    methods.check_missing("pkg.mod:plain", plain, holes.fillna(2.0))
    with pytest.raises(methods.MissingValuesError, match="^pkg.mod:plain does not take missing values, and 1 of "
                                                         "the data's 3 values are missing"):
        methods.check_missing("pkg.mod:plain", plain, holes)


def test_the_audit_scores_the_free_baselines_on_every_discovery_dataset(varied):
    out, _ = varied
    audit = pd.read_parquet(out / "audit.parquet")
    # Three variants of the model (its fault case is not audited), four baselines each.
    assert sorted(audit["baseline"].value_counts().items()) == [
        ("lagged-correlation", 3), ("random-graph", 3), ("random-order", 3), ("variance-sorted", 3)]
    assert set(audit["case"]) == {""}
    ok = audit[audit["status"] == "ok"]
    assert ok["adjacency.f1"].between(0, 1).all() and {"random-graph", "lagged-correlation"} <= set(ok["baseline"])
    plain = audit[(audit["aggregation"] == "none") & (audit["missing"] == "none")].iloc[0]
    [name] = [name for name in json.loads((out / "manifest.json").read_text())["files"]
              if name.startswith("data/") and name.endswith("-r000.parquet") and "-f0" not in name]
    values = pd.read_parquet(out / name).set_index("time_step").to_numpy()
    truth = read_truth(out / "models" / f"{plain['model']}.truth.json")
    assert (plain["var_sortability"], plain["r2_sortability"]) == tuple(audit_of(values, truth).values())
    report = (out / "report.md").read_text()
    assert "| baseline: variance-sorted | 3 |" in report and "## Degradation" in report
    assert "![degradation.png](degradation.png)" in report and (out / "degradation.png").stat().st_size > 0


def test_degradation_compares_levels_with_the_other_axes_at_their_first():
    levels = {"aggregation": (Aggregation(), Aggregation("mean", 2)),
              "missing": (Missing(), Missing("mcar", 0.1))}
    grid = plan.Plan(pathlib.Path("p.yaml"), (), (), levels=levels)
    frame = pd.DataFrame({
        "method": ["m", "m", "m", "m", "m", "n"],
        "aggregation": ["none", "mean:2", "none", "mean:2", "none", "none"],
        "missing": ["none", "none", "mcar:0.1", "mcar:0.1", "none", "none"],
        "status": ["ok", "ok", "ok", "ok", "ok", "error"],
        "adjacency.f1": [0.8, 0.6, 0.5, 0.1, 0.6, None],
    })
    table = degradation(frame, grid, "aggregation", "adjacency.f1")
    assert list(table.columns) == ["none", "mean:2"] and list(table.index) == ["m", "n"]
    assert table.loc["m"].tolist() == pytest.approx([0.7, 0.6]) and table.loc["n"].isna().all()
    assert degradation(frame, grid, "missing", "adjacency.f1").loc["m"].tolist() == pytest.approx([0.7, 0.5])


def test_an_aggregation_whose_truth_has_a_same_step_cycle_is_scored_and_audited(tmp_path):
    # alarms drives queued at lag 0 and queued drives alarms at lag 1: both at coarse lag 0 after mean:2.
    model = bench.ModelJob("alarms", "alarms", (ROOT / "examples" / "alarms.yaml").read_text(), (), 60)
    bench.build_model(model, tmp_path)
    data = bench.DataJob("alarms-x", "alarms", 0, 60, np.random.SeedSequence(2),
                         DataAxes(aggregation=Aggregation("mean", 2)))
    record = bench.simulate_data(data, tmp_path, "causal-learn", 0.05)
    truth = read_truth(tmp_path / "data" / "alarms-x.truth.json")
    assert {("alarms", "queued", 0), ("queued", "alarms", 0)} <= {(e.parent, e.child, e.lag) for e in truth.edges}
    assert record["rows"] == 30 and record["audit"]["baselines"]["random-graph"]["status"] == "ok"
    method = plan.MethodSpec("lagged-correlation", "lagged-correlation", "discovery")
    row = bench.run_method(bench.MethodJob("alarms-x--lc", data, method, {"method": method.name}, 0), tmp_path,
                           "causal-learn", 0.05, [])["row"]
    assert row["status"] == "ok" and row["true_links"] == len(truth.edges)


def test_tigramite_s_graph_refuses_two_nodes_that_read_each_other_within_a_step():
    truth = TrueGraph(["a", "b"], [Edge("a", "b", 0), Edge("b", "a", 0), Edge("a", "a", 1)])
    with pytest.raises(ValueError, match="a and b read each other at the same step"):
        tigramite_graph(truth)


def test_a_model_whose_only_hidden_nodes_are_its_noise_is_audited(tmp_path):
    text = generate(ModelFamily(nodes=5, calibrate=False), 3).text
    assert hidden_of_text(text)  # every linear node's own noise
    bench.build_model(bench.ModelJob("m", "m", text, (), 60), tmp_path)
    record = bench.simulate_data(bench.DataJob("m-r0", "m", 0, 60, np.random.SeedSequence(1), DataAxes()), tmp_path,
                                 "causal-learn", 0.05)
    assert record["audit"]["baselines"]["random-graph"]["status"] == "ok"
