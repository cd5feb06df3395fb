"""The bench's output layout: every file it names is one that the bench may later delete as its
own (--force), and nothing outside it is."""

from pathlib import Path

import pytest

from brevanta_tools.layout import FIGURES, Layout

LAYOUT = Layout(Path("/out"))

WRITTEN = {
    "model": LAYOUT.model("m-abc"), "truth": LAYOUT.truth("m-abc"), "fault": LAYOUT.fault("m-f0-abc"),
    "data": LAYOUT.data("m-t40-r000"), "coarse truth": LAYOUT.coarse_truth("m-t40-r000-xabc"),
    "estimate": LAYOUT.estimate("m-t40-r000--pc", ".npz"), "scores": LAYOUT.scores, "audit": LAYOUT.audit,
    "report": LAYOUT.report, **{f"figure {name}": LAYOUT.figure(name) for name in FIGURES},
    "export": LAYOUT.export("tigramite") / "m-t40-r000.npz", "export case": LAYOUT.export("circa") / "m" / "cases" / "index",
}


@pytest.mark.parametrize("path", WRITTEN.values(), ids=WRITTEN.keys())
def test_every_file_the_bench_writes_is_its_own_to_delete(path):
    name = LAYOUT.name(path)
    assert Layout.holds(name) and LAYOUT.root / name == path


@pytest.mark.parametrize("name", [
    "manifest.json", "notes.md", "models", "models/deeper/m.yaml", "exports/tigramite", "../out/scores.parquet",
    "/out/scores.parquet", "models/../scores.parquet",
])
def test_nothing_outside_the_layout_is_its_own(name):
    assert not Layout.holds(name)


@pytest.mark.parametrize("name, data", [("data/m-r000.parquet", True), ("data/m-r000.truth.json", False),
                                        ("models/m.parquet", False), ("data/x/m.parquet", False)])
def test_a_dataset_is_a_parquet_file_in_data(name, data):
    assert Layout.is_data(name) == data


def test_a_figure_outside_the_report_is_refused():
    with pytest.raises(ValueError, match="not a figure"):
        LAYOUT.figure("pie")
