"""examples/plot.py (a picture of a run) and examples/discover.py (PCMCI+ scored against the true graph)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from brevanta_tools.model.graph import read_graph
from helpers import LAGGED_AND_SAME_STEP

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
DPI = 80



def run_example(script: str, *args: str, cwd: pathlib.Path) -> str:
    path = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args], cwd=cwd, env={**os.environ, "PYTHONPATH": path},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def png_size(path: pathlib.Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


@pytest.mark.parametrize("config, nodes", [("rain_wet.yaml", 2), ("alarms.yaml", 5), ("mixture.yaml", 2)])
def test_plot_draws_one_panel_per_node(config, nodes, tmp_path):
    output = run_example("plot.py", str(EXAMPLES / config), "--steps", "30", cwd=tmp_path)
    picture = tmp_path / config.replace(".yaml", ".png")
    assert output.strip() == f"wrote {picture.name}"
    # 8 inches wide; half an inch plus one inch per panel high.
    assert png_size(picture) == (8 * DPI, round((0.5 + nodes) * DPI))


def test_the_readme_opens_with_the_committed_picture():
    readme = (ROOT / "README.md").read_text()
    top = readme[: readme.index("\n## ")]
    images = re.findall(r"!\[[^\]]+\]\(([^)]+)\)", top)
    assert images == ["examples/alarms.png"]
    picture = ROOT / images[0]
    assert png_size(picture) == (8 * DPI, round(5.5 * DPI))
    assert picture.stat().st_size < 100_000


def scores(output: str) -> dict[str, tuple[float, int, int]]:
    found = re.findall(r"^(precision|recall)\s+(\d\.\d\d) \((\d+) of (\d+) ", output, flags=re.MULTILINE)
    assert [name for name, *_ in found] == ["precision", "recall"], output
    return {name: (float(value), int(hits), int(total)) for name, value, hits, total in found}


def test_discover_scores_alarms_against_the_true_graph(tmp_path):
    output = run_example("discover.py", str(EXAMPLES / "alarms.yaml"), "--steps", "400", cwd=tmp_path)
    assert "left out, constant over the run: engineers (1 true links not scored)" in output
    truth = read_graph(EXAMPLES / "alarms.yaml")
    scored = [edge for edge in truth.edges if "engineers" not in (edge.parent, edge.child)]
    result = scores(output)
    assert result["recall"][2] == len(scored) == 6
    missed = re.findall(r"^missed: (\w+) --> (\w+) \(lag (\d+)\)$", output, flags=re.MULTILINE)
    assert {(parent, child, int(lag)) for parent, child, lag in missed} <= set(scored)
    assert result["recall"][1] == len(scored) - len(missed)
    listed = re.findall(r"^  \w+ (?:-->|o-o|x-x) \w+ \(lag \d\)\s+(true|reversed|not in the true graph)$", output,
                        flags=re.MULTILINE)
    assert result["precision"][1:] == (listed.count("true"), len(listed))
    for value, hits, total in result.values():
        assert value == pytest.approx(hits / total if total else 0.0, abs=0.005)


def test_discover_finds_every_strong_link(config, tmp_path):
    output = run_example("discover.py", config(LAGGED_AND_SAME_STEP), "--steps", "500", cwd=tmp_path)
    assert re.search(r"^  x --> y \(lag 1\)\s+true$", output, flags=re.MULTILINE)
    assert scores(output)["recall"] == (1.0, 2, 2)
