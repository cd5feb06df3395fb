"""What the commands share: light imports, and one command-line layer."""

import importlib

import pytest

from helpers import run_script

pytestmark = pytest.mark.tools

HEAVY = ("dask", "distributed", "pandas")


@pytest.mark.parametrize("module", ["brevanta_tools.scoring.score", "brevanta_tools.bench.plan", "brevanta_tools.bench.export",
                                    "brevanta_tools.bench.circa"])
def test_a_light_module_imports_no_heavy_dependency(module):
    # A fresh interpreter: this one has imported everything already.
    loaded = run_script(f"import json, sys, {module}\nprint(json.dumps([name for name in {HEAVY!r} "
                        "if name in sys.modules]))")
    assert loaded == []


# Each command with the file it reads first; export reads its folder's manifest.
UNREADABLE = {
    "brevanta-check": ("model.check", ["{file}"], "given.yaml"),
    "brevanta-sweep": ("data.sweep", ["{file}", "--out", "out"], "given.yaml"),
    "brevanta-score": ("scoring.score", ["{file}", "estimate.json"], "given.json"),
    "brevanta-score (an estimate)": ("scoring.score", ["truth.json", "{file}"], "given.json"),
    "brevanta-inject": ("cases.faults", ["{file}", "--root", "a", "--at", "20", "--duration", "5", "--kind", "shift",
                                   "--size", "1"], "given.yaml"),
    "brevanta-bench": ("bench.runner", ["{file}", "--out", "out"], "given.yaml"),
    "brevanta-generate": ("cases.generate", ["--family", "{file}", "--no-calibrate"], "given.yaml"),
    "brevanta-export": ("bench.export", ["folder", "tigramite"], "folder/manifest.json"),
}
REASONS = {"missing": "No such file or directory", "a folder": "Is a directory"}
# A folder without a manifest is no output folder of the bench: a refusal of its own.
CASES = [(command, kind) for command in UNREADABLE for kind in REASONS
         if (command, kind) != ("brevanta-export", "missing")]


@pytest.mark.parametrize("command, kind", CASES)
def test_every_command_words_an_unreadable_file_alike(command, kind, tmp_path, monkeypatch, capsys):
    module, arguments, file = UNREADABLE[command]
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    (tmp_path / "truth.json").write_text('{"nodes": ["a"], "edges": []}')
    (tmp_path / "estimate.json").write_text('{"nodes": ["a"], "edges": []}')
    if kind == "a folder":
        (tmp_path / file).mkdir()
    main = importlib.import_module(f"brevanta_tools.{module}").main
    status = main([argument.replace("{file}", file) for argument in arguments])
    prog = command.split()[0]
    assert (status, capsys.readouterr().err) == (2, f"{prog}: {file}: cannot read: {REASONS[kind]}\n")
    assert not (tmp_path / "out").exists()
