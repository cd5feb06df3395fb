"""Hidden nodes through the tools: the configuration's header that names them, the data that never
holds them (sweep, bench, case folders, exports), the truth over the observed nodes from
brevanta-check, the scoring of graphs of marks in brevanta-score and the bench, the generator's
hidden confounders, and bad hidden nodes refused before any work."""

import json
import pathlib
import shutil
import zipfile

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

from brevanta_tools.model import check
from brevanta_tools.bench import export, plan
from brevanta_tools.cases import faults, generate
from brevanta_tools.scoring import score
from brevanta_tools.data import sweep
from brevanta_tools.bench.export import tigramite_graph
from brevanta_tools.model.graph import graph_from_text
from brevanta_tools.model.hidden import (
    check_hidden, hidden_of_text, mark_hidden, observed_data, observed_truth,
)
from brevanta_tools.model.mixed_graph import graph_of_json

from helpers import fenced_blocks, run_python_blocks, site_page
from test_bench import run_bench
from test_sweep import scheduler  # noqa: F401 (the fixture)

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parent.parent
ALARMS = ROOT / "examples" / "alarms.yaml"
# load drives alarms and handled at the same step: hidden, it leaves them confounded.
OBSERVED = ["engineers", "alarms", "handled", "queued"]


@pytest.fixture
def alarms(tmp_path):
    path = tmp_path / "alarms.yaml"
    shutil.copy(ALARMS, path)
    return path


@pytest.mark.parametrize("text, hidden, expected", [
    pytest.param("x: 1\n", ["h"], "# hidden: h\nx: 1\n", id="no-header"),
    pytest.param("# a\n# b\n\n# x's comment\nx: 1\n", ["h", "g"], "# a\n# b\n# hidden: h, g\n\n# x's comment\nx: 1\n",
                 id="after-the-header"),
    pytest.param("# a\n# hidden: old\n# b\nx: 1\n", ["h"], "# a\n# b\n# hidden: h\nx: 1\n", id="replaced"),
    pytest.param("# a\n# hidden: old\nx: 1\n", [], "# a\nx: 1\n", id="removed"),
])
def test_the_header_names_the_hidden_nodes(text, hidden, expected):
    assert mark_hidden(text, hidden) == expected
    assert hidden_of_text(expected) == hidden
    # A comment further down is no header.
    assert hidden_of_text("x: 1\n# hidden: h\n") == []


def test_a_table_loses_exactly_the_hidden_columns():
    frame = pd.DataFrame({"a": [1.0], "h": [2.0], "b": [3.0]})
    assert list(observed_data(frame, ["h"]).columns) == ["a", "b"]
    import pyarrow as pa
    table = pa.Table.from_pandas(frame, preserve_index=False).replace_schema_metadata({b"k": b"v"})
    kept = observed_data(table, {"h"})
    assert kept.column_names == ["a", "b"] and kept.schema.metadata == {b"k": b"v"}


# ---- the data never holds a hidden column


def test_a_sweep_run_leaves_the_hidden_columns_out(alarms, tmp_path):
    args = sweep.prepare(sweep.build_parser().parse_args([str(alarms), "--out", str(tmp_path / "out"),
                                                          "--hide", "load"]))
    text = args.texts["alarms"]
    assert hidden_of_text(text) == ["load"] and b"\nload:\n" in text  # the model keeps the node
    [task] = sweep.make_tasks(args.texts, 1)
    import fsspec
    fs, root = fsspec.core.url_to_fs(str(tmp_path / "out"))
    assert sweep.run_task(task, 30, fs, root) == 30
    table = pq.read_table(tmp_path / "out" / task.file_name)
    assert table.column_names == ["time_step", *OBSERVED]
    assert table.schema.metadata[sweep.CONFIG_KEY] == text


def test_an_inject_case_folder_leaves_the_hidden_columns_out(alarms, tmp_path, capsys):
    case = tmp_path / "case"
    assert faults.main([str(alarms), "--hide", "load", "--root", "alarms", "--at", "20", "--duration", "10",
                        "--kind", "rate", "--size", "2", "--case", str(case), "--steps", "60"]) == 0
    assert list(pd.read_csv(case / "data.csv").columns) == ["time", *OBSERVED]
    text = (case / "config.yaml").read_text()
    assert hidden_of_text(text) == ["load"] and "\nload:\n" in text
    truth = json.loads((case / "graph.json").read_text())
    assert truth["hidden"] == ["load"] and truth["observed"] == OBSERVED and "load" in truth["nodes"]
    dmag = graph_of_json(truth, kind="dmag")
    assert dmag.marks[OBSERVED.index("alarms"), OBSERVED.index("handled"), 0] == "<->"


HIDDEN_PLAN = """\
models:
  - files: [alarms.yaml]
    hide: [load]
    faults:
      - {roots: [alarms], at: 60, duration: 40, kind: rate, size: 4}
data:
  steps: 300
methods:
  - name: lpcmci
    params: {tau_max: 1, alpha: 0.01}
  - name: pcmciplus
    params: {tau_max: 1, alpha: 0.01}
  - name: baseline-ranker
"""


@pytest.fixture(scope="module")
def hidden_bench(scheduler, tmp_path_factory):  # noqa: F811 (the fixture)
    folder = tmp_path_factory.mktemp("hidden-bench")
    shutil.copy(ALARMS, folder / "alarms.yaml")
    (folder / "plan.yaml").write_text(HIDDEN_PLAN)
    result = run_bench("plan.yaml", "--out", "out", "--scheduler", scheduler, "--export", "tigramite", cwd=folder)
    assert result.returncode == 0, result.stderr
    return folder / "out"


def test_the_bench_data_and_exports_leave_the_hidden_columns_out(hidden_bench):
    out = hidden_bench
    data = sorted((out / "data").glob("*.parquet"))
    assert len(data) == 2  # the model and its fault case
    for path in data:
        assert pq.read_schema(path).names == ["time_step", *OBSERVED]
    [model] = [path for path in (out / "models").glob("*.truth.json") if "-f0-" not in path.name]
    assert json.loads(model.read_text())["hidden"] == ["load"]
    [archive] = (out / "exports" / "tigramite").iterdir()
    with np.load(archive, allow_pickle=False) as arrays:
        assert list(arrays["var_names"]) == OBSERVED and arrays["data"].shape[1] == 4
        assert arrays["graph"][1, 2, 0] == "<->"  # alarms <-> handled: their hidden common cause
    assert export.main([str(out), "causeme"]) == 0
    [archive] = (out / "exports" / "causeme").iterdir()
    assert archive.name.startswith("brevanta_N-4_")
    with zipfile.ZipFile(archive) as files:
        assert json.loads(files.read("index.json"))[archive.stem + "_0001"]["var_names"] == OBSERVED
    assert export.main([str(out), "rca-cases"]) == 0
    [case] = (out / "exports" / "rca-cases").iterdir()
    assert list(pd.read_csv(case / "data.csv").columns) == ["time", *OBSERVED]
    assert hidden_of_text((case / "config.yaml").read_text()) == ["load"]


def test_the_bench_scores_lpcmci_and_pcmciplus_against_the_dpag(hidden_bench):
    scores = pd.read_parquet(hidden_bench / "scores.parquet")
    discovery = scores[scores["kind"] == "discovery"].set_index("method")
    assert set(discovery.index) == {"lpcmci", "pcmciplus"} and (discovery["status"] == "ok").all()
    for method in ("lpcmci", "pcmciplus"):
        assert discovery.loc[method, "marks.truth"] == "dpag" and discovery.loc[method, "marks.tau_max"] == 1
        assert 0 <= discovery.loc[method, "marks.adjacency.f1"] <= 1
        assert (discovery.loc[method, "nodes"], discovery.loc[method, "hidden"]) == (4, 1)
    report = (hidden_bench / "report.md").read_text()
    assert "Hidden variables" in report and "lpcmci" in report


# ---- the truth over the observed nodes from brevanta-check


def graph_output(capsys, *args):
    status = check.main(["--graph", *args])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_without_a_hidden_node_the_dmag_is_the_true_graph(alarms, capsys):
    status, out, _ = graph_output(capsys, str(alarms), "--truth", "dmag", "--tau-max", "2")
    assert status == 0
    dmag = graph_of_json(json.loads(out))
    assert dmag.kind == "dmag" and dmag.tau_max == 2
    true_graph = graph_from_text(alarms.read_text())
    expected = tigramite_graph(true_graph)
    assert (dmag.marks[:, :, :2] == expected).all() and (dmag.marks[:, :, 2] == "").all()


def test_check_prints_each_truth_as_json_or_as_an_array(alarms, capsys):
    truth = observed_truth(graph_from_text(alarms.read_text()), ["load"], 1)
    for kind in ("dmag", "dpag", "admg"):
        status, out, _ = graph_output(capsys, str(alarms), "--hide", "load", "--truth", kind)
        assert status == 0 and graph_of_json(json.loads(out)) == getattr(truth, kind)
    status, out, _ = graph_output(capsys, str(alarms), "--hide", "load", "--array")
    printed = json.loads(out)
    assert status == 0 and printed["var_names"] == OBSERVED and printed["graph"] == truth.dmag.marks.tolist()
    # The header's hidden nodes count without --hide.
    alarms.write_text(mark_hidden(alarms.read_text(), ["load"]))
    status, out, _ = graph_output(capsys, str(alarms))
    assert status == 0 and graph_of_json(json.loads(out)) == truth.dmag


# ---- bad input, refused before any work with the name and the reason

BAD_HIDING = [
    pytest.param(["nope"], None, "hidden node 'nope': no node of the model has that name", id="no-such-node"),
    pytest.param(["alarms"], None, "hidden node 'alarms': not a common cause", id="not-a-common-cause"),
    pytest.param(["engineers", "load", "alarms", "handled", "queued"], None, "every node is hidden", id="every-node"),
    pytest.param(["load"], 0, "tau_max 0: below the model's largest lag, 1", id="tau-max-below-a-lag"),
]


@pytest.mark.parametrize("hide, tau_max, message", BAD_HIDING)
def test_check_refuses_bad_hidden_nodes(hide, tau_max, message, alarms, capsys):
    extra = [] if tau_max is None else ["--tau-max", str(tau_max)]
    status, out, err = graph_output(capsys, str(alarms), "--hide", ",".join(hide), *extra)
    assert status == 2 and out == "" and f"{alarms}: {message}" in err


@pytest.mark.parametrize("hide, tau_max, message", [case for case in BAD_HIDING if case.values[1] is None])
def test_sweep_inject_and_plan_refuse_bad_hidden_nodes(hide, tau_max, message, alarms, tmp_path, capsys):
    with pytest.raises(SystemExit) as stopped:
        sweep.main([str(alarms), "--out", str(tmp_path / "out"), "--hide", ",".join(hide)])
    assert stopped.value.code == 2 and message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
    case = tmp_path / "case"
    assert faults.main([str(alarms), "--hide", ",".join(hide), "--root", "alarms", "--at", "20", "--duration", "5",
                        "--kind", "rate", "--size", "2", "--case", str(case)]) == 2
    assert message in capsys.readouterr().err and not case.exists()
    # The same nodes named by the model's own header.
    marked = tmp_path / "marked.yaml"
    marked.write_text(mark_hidden(alarms.read_text(), hide))
    assert faults.main([str(marked), "--root", "handled", "--at", "20", "--duration", "5", "--kind", "rate",
                        "--size", "2", "--case", str(case)]) == 2
    assert f"{marked}: {message}" in capsys.readouterr().err and not case.exists()
    (tmp_path / "plan.yaml").write_text(HIDDEN_PLAN.replace("hide: [load]", f"hide: {json.dumps(hide)}"))
    with pytest.raises(plan.PlanError, match=rf"plan.yaml:3: .*{message}"):
        plan.read_plan(tmp_path / "plan.yaml")


@pytest.mark.parametrize("flags, message", [
    (["--root", "load"], "--root: 'load' is hidden"),
    (["--root", "alarms", "--sli", "load"], "--sli: 'load' is hidden"),
])
def test_inject_refuses_a_hidden_root_or_sli(flags, message, alarms, tmp_path, capsys):
    case = tmp_path / "case"
    assert faults.main([str(alarms), "--hide", "load", *flags, "--at", "20", "--duration", "5", "--kind", "rate",
                        "--size", "2", "--case", str(case)]) == 2
    assert message in capsys.readouterr().err and not case.exists()


# ---- the generator's hidden confounders


def test_the_generator_hides_confounders_named_in_the_header():
    family = generate.ModelFamily(nodes=8, calibrate=False, hidden=2, noise="picks")
    model = generate.generate(family, 3)
    assert len(model.hidden) == 2 and hidden_of_text(model.text) == list(model.hidden)
    assert "--hidden 2" in model.text.splitlines()[2]
    check_hidden(model.graph, model.hidden)  # each a common cause of observed nodes
    plain = generate.generate(generate.ModelFamily(nodes=8, calibrate=False, noise="picks"), 3)
    # Hiding draws from a stream of its own: the model is the one drawn without it.
    assert plain.graph == model.graph and hidden_of_text(plain.text) == []


@pytest.mark.parametrize("args, message", [
    pytest.param(["--nodes", "4", "--hidden", "3"], "--hidden 3 is out of range: it must be in [0, 2]",
                 id="more-than-the-nodes"),
    pytest.param(["--nodes", "6", "--degree", "0.5", "--hidden", "4"], "--hidden 4, seed 0: 4 hidden nodes: only",
                 id="more-than-can-be-hidden"),
])
def test_the_generator_refuses_too_many_hidden_nodes(args, message, capsys):
    assert generate.main([*args, "--no-calibrate"]) == 2
    assert message in capsys.readouterr().err


def test_a_family_file_takes_the_hidden_knob(tmp_path):
    (tmp_path / "family.yaml").write_text("nodes: 8\nhidden: 1\ncalibrate: false\n")
    assert generate.read_family(tmp_path / "family.yaml").hidden == 1


# ---- brevanta-score reads graphs of marks


def lpcmci_like(alarms: pathlib.Path, tmp_path: pathlib.Path) -> pathlib.Path:
    """The DPAG of the alarms model with load hidden, as LPCMCI's results, but one link left out."""
    truth = observed_truth(graph_from_text(alarms.read_text()), ["load"], 1)
    graph = truth.dpag.to_array()
    graph[3, 3, 1] = ""  # queued's own past
    path = tmp_path / "found.npz"
    np.savez(path, graph=graph, var_names=np.array(OBSERVED))
    return path


@pytest.mark.parametrize("truth_flag, kind", [([], "dpag"), (["--truth", "dmag"], "dmag")])
def test_score_reads_marks_against_the_dpag_by_default(truth_flag, kind, alarms, tmp_path, capsys):
    found = lpcmci_like(alarms, tmp_path)
    assert score.main([str(alarms), str(found), "--hide", "load", "--json", *truth_flag]) == 0
    result = json.loads(capsys.readouterr().out)
    assert result["truth"] == kind and result["adjacency"]["fn"] == 1 and result["adjacency"]["fp"] == 0
    if kind == "dpag":
        assert result["shd"] == 1 and result["arrowheads"]["precision"] == 1.0
    # The header's hidden nodes are enough.
    alarms.write_text(mark_hidden(alarms.read_text(), ["load"]))
    assert score.main([str(alarms), str(found), *truth_flag]) == 0
    assert f"against the {kind.upper()}" in capsys.readouterr().out


def test_score_refuses_an_unknown_mark_naming_the_file_entry_and_mark(alarms, tmp_path, capsys):
    found = lpcmci_like(alarms, tmp_path)
    with np.load(found) as arrays:
        graph = arrays["graph"].copy()
    graph[0, 2, 1] = "?->"
    np.savez(found, graph=graph, var_names=np.array(OBSERVED))
    assert score.main([str(alarms), str(found), "--hide", "load"]) == 2
    err = capsys.readouterr().err
    assert str(found) in err and "[0, 2, 1]" in err and "'?->'" in err


def test_the_site_page_runs_as_written(monkeypatch):
    monkeypatch.chdir(ROOT)
    run_python_blocks("user-guide/hidden.md")
    [command] = [code for language, code in fenced_blocks(site_page("user-guide/hidden.md")) if language == "sh"]
    program, *args = command.split()
    assert program == "brevanta-check" and check.main(args) == 0


def test_a_plan_refuses_a_window_too_short_for_its_hidden_model(tmp_path):
    shutil.copy(ALARMS, tmp_path / "alarms.yaml")
    (tmp_path / "plan.yaml").write_text(HIDDEN_PLAN.replace("params: {tau_max: 1, alpha: 0.01}\n  - name: pcmciplus",
                                                            "params: {tau_max: 0}\n  - name: pcmciplus"))
    with pytest.raises(plan.PlanError, match=r"plan.yaml:10: alarms.yaml: tau_max 0: below the model's largest lag"):
        plan.read_plan(tmp_path / "plan.yaml")
