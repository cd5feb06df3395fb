"""brevanta-export: the datasets of a brevanta-bench output folder in the layouts other tools read.

    brevanta-export DIR FORMAT

Everything goes under DIR/exports/FORMAT/, each file or case folder written whole or not at all.

tigramite   DATA.npz for each dataset without a fault (DATA is the data file's stem), with
            `data` (T×N float64, the main steps in time order), `var_names` (N strings, in
            the configuration's order) and `graph`, the true graph in tigramite's string
            layout: shape N×N×(L+1) with L the largest true lag (at least 1),
            graph[i, j, lag] == "-->" when node i at t - lag drives node j at t, "<--" at
            [j, i, 0] for each link at lag 0, "" elsewhere. np.load(path) reads it back.
causeme     brevanta_N-<N>_T-<T>.zip for each size of the datasets without a fault, in the
            layout of that platform's time-series experiments: brevanta_N-<N>_T-<T>_0001.txt,
            _0002.txt, ... each T rows × N columns of numbers separated by spaces (no
            header); beside each, _0001_truth.txt (N×N of 0/1, row i column j is 1 when i
            drives j at some lag, lag 0 included) and _0001_lags.txt (N×N, the smallest such
            lag, -1 where none); and index.json, which names the model, replicate, data file
            and variables of each number.
rca-cases   DATA/ for each dataset of a fault case: the case folder brevanta-inject writes
            (data.csv with `time` then the nodes, inject_time.txt, root_cause.txt, sli.txt,
            graph.json, config.yaml, info.json), from the data the benchmark simulated.
circa       MODEL/ for each model with fault cases, in the layout of CIRCA's simulation
            datasets (brevanta_tools.bench.circa), which `SimDataset.load(MODEL)` reads: graph.json,
            cases/index, and cases/K/data.csv and info.json for each of the model's fault
            datasets in name order, the causes being the case's roots and the SLI the case's
            (else the model's only sink); cases/K/info.json names its dataset under "dataset".

A dataset that the plan's axes aggregated has the truth on its coarse grid; a missing value is
NaN in tigramite's arrays, `nan` in causeme's text and an empty field in a CSV file.
A model with hidden nodes gives no column for them in any format; its graph is the time-series
DMAG over the observed nodes (brevanta_tools.model.hidden), whose `<->` marks a hidden common cause,
and causeme's truth holds its directed links.

The folder DIR/exports/FORMAT/ is written whole under a temporary name, then put in the place
of the one an earlier export wrote, and the manifest records every file of it. A folder
that holds anything the manifest does not record (a file of the user's, one changed since)
is refused rather than replaced. The export holds DIR's lock, as brevanta-bench does.

Exit status: 0 done, 1 the export could not be written, 2 not an output folder (no manifest of
brevanta-bench, a data file missing or unreadable), another process using it, or wrong usage.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import re
import sys
import zipfile
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from brevanta_tools import cli
from brevanta_tools.bench.circa import CircaCase, write_circa
from brevanta_tools.data.frame import NAME_KEY, REPLICATE_KEY
from brevanta_tools.cases.faults import FaultError, default_sli, write_case_folder
from brevanta_tools.files import FolderBusy, inside, lock_folder, sha256_of, write_folder, write_json
from brevanta_tools.model.graph import TrueGraph
from brevanta_tools.model.hidden import observed_data, observed_truth, read_hidden
from brevanta_tools.layout import Layout
from brevanta_tools.bench.manifest import ManifestError, read_manifest
from brevanta_tools.scoring.score import ScoreInputError, read_truth

if TYPE_CHECKING:
    import pandas as pd

# pandas and pyarrow are imported where the data is read: brevanta-bench imports this module for
# its formats and folder, and importing it stays light.

__all__ = ["FORMATS", "Dataset", "ExportError", "build_parser", "datasets", "export", "main", "tigramite_graph"]

FORMATS = ("tigramite", "causeme", "rca-cases", "circa")


class ExportError(ValueError):
    """A folder that cannot be exported from; the message names the file and why."""


@dataclass(frozen=True)
class Dataset:
    """One simulated dataset of an output folder, with what the benchmark knows about it."""

    path: Path
    name: str  # the model's or fault case's name
    replicate: int
    truth: TrueGraph
    fault: dict[str, Any] | None  # {"fault": ..., "truth": ...} of a fault case
    hidden: tuple[str, ...] = ()  # the model's hidden nodes, which have no column
    layout: Layout = field(kw_only=True)  # of the output folder that holds it

    def model(self) -> Path:
        """The configuration of the dataset's model or fault case, checked to be a file inside its folder."""
        return _existing(self.layout.root, self.layout.name(self.layout.model(self.name)))

    def frame(self) -> pd.DataFrame:
        """The data indexed by time step, one column per observed node in file order."""
        import pandas as pd
        import pyarrow as pa

        try:
            frame: pd.DataFrame = observed_data(pd.read_parquet(self.path).set_index("time_step"), self.hidden)
            return frame
        except (OSError, pa.ArrowException, KeyError) as error:
            raise ExportError(cli.cannot_read(self.path, error)) from None

    def graph(self) -> np.ndarray:
        """The truth over the columns in tigramite's string layout: the true graph, or with
        hidden nodes the time-series DMAG (brevanta_tools.model.hidden)."""
        if self.hidden:
            return observed_truth(self.truth, self.hidden).dmag.to_array()
        try:
            return tigramite_graph(self.truth)
        except ValueError as error:
            raise ExportError(f"{self.path}: its true graph cannot be exported: {error}") from None


def _manifest(out: Path) -> dict[str, Any]:
    try:
        manifest = read_manifest(out)
    except ManifestError as error:
        raise ExportError(str(error)) from None
    if manifest is None:
        raise ExportError(f"{out}: not a brevanta-bench output folder (no {Layout(out).manifest.name})")
    return manifest


def datasets(out: Path, manifest: Mapping[str, Any] | None = None) -> list[Dataset]:
    """Every dataset the folder's manifest lists, in name order.

    Raises
    ------
    ExportError
        When the folder has no manifest of brevanta-bench, or a dataset it lists, or that
        dataset's model, is missing or cannot be read.
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    manifest = _manifest(out) if manifest is None else manifest
    layout = Layout(out)
    found = []
    for name in sorted(manifest.get("files", {})):
        if not layout.is_data(name):
            continue
        path = _existing(out, name)
        try:
            metadata = pq.read_schema(path).metadata or {}
            model, replicate = metadata[NAME_KEY].decode(), int(metadata[REPLICATE_KEY])
        except (OSError, pa.ArrowException, KeyError, ValueError) as error:
            raise ExportError(f"{path}: not a dataset of brevanta-bench ({type(error).__name__}: {error})") from None
        try:
            # A dataset aggregated onto a coarser grid has its own truth beside it.
            coarse = layout.name(layout.coarse_truth(path.stem))
            own = coarse if coarse in manifest["files"] else layout.name(layout.truth(model))
            truth_path = _existing(out, own)
            truth, hidden = read_truth(truth_path), read_hidden(truth_path)[1]
            fault_path = inside(out, layout.name(layout.fault(model)))
            fault = None if fault_path is None else json.loads(fault_path.read_text(encoding="utf-8"))
        except (ScoreInputError, OSError, ValueError) as error:
            raise ExportError(cli.cannot_read(f"{path}: its model {model}", error)) from None
        found.append(Dataset(path, model, replicate, truth, fault, tuple(hidden), layout=layout))
    return found


def _existing(out: Path, name: str) -> Path:
    path = inside(out, name)
    if path is None:
        raise ExportError(f"{out / name}: missing, or not a file inside the folder")
    return path


def tigramite_graph(truth: TrueGraph) -> np.ndarray:
    """The true graph in tigramite's string layout (see the module's docstring). ValueError for
    two nodes that read each other at the same step (a truth on the coarse grid of an
    aggregation may): a same-step link of that layout has one direction."""
    links = truth.to_array(max(1, max((edge.lag for edge in truth.edges), default=0)))
    both = np.argwhere(np.triu(links[:, :, 0] & links[:, :, 0].T, 1))
    if len(both):
        first, second = (truth.nodes[int(index)] for index in both[0])
        raise ValueError(f"{first} and {second} read each other at the same step, which a same-step link of "
                         "tigramite's graph cannot say")
    graph = np.where(links, "-->", "").astype("<U3")
    same_step = links[:, :, 0].T
    graph[:, :, 0] = np.where(same_step, "<--", graph[:, :, 0])
    return graph


def _tigramite(data: list[Dataset], target: Path) -> None:
    for dataset in data:
        if dataset.fault is not None:
            continue
        frame = dataset.frame()
        buffer = io.BytesIO()
        np.savez(buffer, data=frame.to_numpy(dtype=np.float64), var_names=np.array(list(frame.columns), dtype=str),
                 graph=dataset.graph())
        (target / f"{dataset.path.stem}.npz").write_bytes(buffer.getvalue())


def _causeme(data: list[Dataset], target: Path) -> None:
    groups: dict[tuple[int, int], list[tuple[Dataset, pd.DataFrame]]] = {}
    for dataset in data:
        if dataset.fault is None:
            frame = dataset.frame()
            groups.setdefault(frame.shape[::-1], []).append((dataset, frame))
    for (count, steps), members in sorted(groups.items()):
        experiment = f"brevanta_N-{count}_T-{steps}"
        with zipfile.ZipFile(target / f"{experiment}.zip", "w", zipfile.ZIP_DEFLATED) as archive:
            index = {}
            for number, (dataset, frame) in enumerate(members, start=1):
                stem = f"{experiment}_{number:04d}"
                graph = dataset.graph()
                links = graph == "-->"
                lags = np.where(links.any(axis=2), links.argmax(axis=2), -1)
                archive.writestr(f"{stem}.txt", _matrix(frame.to_numpy(dtype=np.float64), "%.8g"))
                archive.writestr(f"{stem}_truth.txt", _matrix(links.any(axis=2).astype(int), "%d"))
                archive.writestr(f"{stem}_lags.txt", _matrix(lags, "%d"))
                index[stem] = {"model": dataset.name, "replicate": dataset.replicate,
                               "data": dataset.path.name, "var_names": list(frame.columns)}
            archive.writestr("index.json", json.dumps(index, indent=1) + "\n")


def _matrix(values: np.ndarray, fmt: str) -> str:
    buffer = io.StringIO()
    np.savetxt(buffer, values, fmt=fmt, delimiter=" ")
    return buffer.getvalue()


def _rca_cases(data: list[Dataset], target: Path) -> None:
    for dataset in data:
        if dataset.fault is None:
            continue
        model = dataset.model()
        try:
            text = model.read_text(encoding="utf-8")
        except (OSError, ValueError) as error:
            raise ExportError(cli.cannot_read(model, error)) from None
        frame = dataset.frame().rename_axis("time")
        folder = target / dataset.path.stem
        folder.mkdir()
        write_case_folder(folder, frame, text, dataset.truth, dataset.fault["fault"], dataset.fault["truth"],
                          {"steps": len(frame), "replicate": dataset.replicate})


# A fault case's dataset name: its model's, then -f, the fault entry, r and the draw, and a digest.
_CASE_NAME = re.compile(r"(?P<model>.+)-f\d+(r\d+)?-[0-9a-f]+")


def _circa(data: list[Dataset], target: Path) -> None:
    groups: dict[str, list[Dataset]] = {}
    for dataset in data:
        if dataset.fault is not None:
            match = _CASE_NAME.fullmatch(dataset.name)
            groups.setdefault(match.group("model") if match else dataset.name, []).append(dataset)
    for model, members in sorted(groups.items()):
        cases = []
        for dataset in members:
            truth = dataset.fault["truth"] if dataset.fault else {}
            frame = dataset.frame()
            cases.append(CircaCase(frame.to_numpy(), tuple(str(name) for name in frame.columns),
                                   truth.get("sli") or _model_sli(dataset), tuple(truth["root_causes"]),
                                   int((frame.index < truth["start"]).sum()), dataset.path.stem))
        try:
            write_circa(target / model, cases, members[0].truth)
        except ValueError as error:
            raise ExportError(f"{members[0].path}: model {model} cannot be written in CIRCA's layout "
                              f"({error})") from None


def _model_sli(dataset: Dataset) -> str:
    """The SLI of a case written before cases had one: its model's only sink."""
    model = dataset.model()
    try:
        sli = default_sli(model.read_text(encoding="utf-8"), os.fspath(model))
    except (OSError, ValueError, FaultError) as error:
        raise ExportError(cli.cannot_read(model, error)) from None
    if sli is None:
        raise ExportError(f"{dataset.path}: the case names no SLI and its model has several sinks; CIRCA's layout "
                          "starts from one")
    return sli


EXPORTERS: dict[str, Callable[[list[Dataset], Path], None]] = {
    "tigramite": _tigramite, "causeme": _causeme, "rca-cases": _rca_cases, "circa": _circa,
}


def _files_of(folder: Path) -> dict[str, str | None]:
    """Every entry below a folder (symlinks not followed) by its path relative to it, with its
    sha256 when it is a regular file; folders are left out."""
    found: dict[str, str | None] = {}
    for parent, folders, names in os.walk(folder):
        for name in names + [name for name in folders if os.path.islink(os.path.join(parent, name))]:
            path = Path(parent, name)
            found[path.relative_to(folder).as_posix()] = None if path.is_symlink() else sha256_of(path)
    return found


def export(out: str | os.PathLike[str], fmt: str) -> list[Path]:
    """Writes the folder's datasets in a format (one of FORMATS) into out/exports/FORMAT/, in
    the place of what an earlier export of that format wrote, and records every file in the
    manifest. The caller holds the folder's lock.

    Returns
    -------
    list of Path
        What the export holds: a file or, for rca-cases, a case folder per dataset.

    Raises
    ------
    ExportError
        When the folder is not a brevanta-bench output folder, a dataset is missing or
        unreadable, or exports/FORMAT holds what no export recorded.
    OSError
        When the export cannot be written.
    """
    out = Path(out)
    manifest = _manifest(out)
    data = datasets(out, manifest)
    layout = Layout(out)
    target = layout.export(fmt)
    recorded = manifest.get("exports", {}).get(fmt, {})
    if os.path.lexists(target):
        if target.is_symlink() or not target.is_dir():
            raise ExportError(f"{target}: not a folder that brevanta-export wrote; move it away, then export again")
        for name, sha in _files_of(target).items():
            if sha is None or recorded.get(layout.name(target / name)) != sha:
                raise ExportError(f"{target}: holds {name}, which no export recorded in the manifest (or which "
                                  "changed since); move it away, then export again")
    written: dict[str, str | None] = {}

    def fill(folder: Path) -> None:
        EXPORTERS[fmt](data, folder)
        written.update(_files_of(folder))

    write_folder(target, fill, replace=True)
    manifest.setdefault("exports", {})[fmt] = {layout.name(target / name): sha for name, sha in written.items()}
    write_json(layout.manifest, manifest)
    return sorted(target.iterdir())


PROG = "brevanta-export"


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser, which also documents its flags and exit statuses."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Write the datasets of a brevanta-bench output folder in another tool's layout.",
        epilog="Exit status: 0 done, 1 the export could not be written, 2 not an output folder or wrong usage.",
    )
    parser.add_argument("out", metavar="DIR", type=Path, help="a brevanta-bench output folder")
    parser.add_argument("format", metavar="FORMAT", choices=FORMATS, help=", ".join(FORMATS))
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run brevanta-export with the arguments `argv` (default: the command line); return the exit status."""
    return cli.run(build_parser(), argv, _main, refused=(ExportError,), os_error_status=cli.FAILED)


def _main(args: argparse.Namespace) -> int:
    out, fmt = args.out, args.format
    if not out.is_dir():
        raise ExportError(f"{out}: not a brevanta-bench output folder (no such folder)")
    try:
        with lock_folder(out, PROG):
            written = export(out, fmt)
    except FolderBusy as error:
        raise cli.Refusal(cli.describe(error)) from None
    except OSError as error:
        raise cli.Refusal(cli.describe(error, "write"), cli.FAILED) from None
    print(f"exported {len(written)} files into {Layout(out).export(fmt)}")
    return cli.DONE


if __name__ == "__main__":
    sys.exit(main())
