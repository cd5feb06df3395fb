"""Where brevanta-bench, its report and its exports write in an output folder: one object names
every file of the layout, as a path and as the name the manifest records it under::

    models/NAME.yaml, NAME.truth.json, NAME.fault.json   a model or fault case, its truth, its fault
    data/KEY.parquet, KEY.truth.json                      a dataset, and its truth on a coarse grid
    estimates/KEY.json|.npz|.csv                          what a method found
    scores.parquet, audit.parquet, report.md, *.png       the results, the audit and the report
    exports/FORMAT/...                                    an export
    manifest.json                                         the record of all of them
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path, PurePosixPath

__all__ = ["FIGURES", "Layout"]

_MODELS, _DATA, _ESTIMATES, _EXPORTS = "models", "data", "estimates", "exports"
_SCORES, _AUDIT, _REPORT, _MANIFEST = "scores.parquet", "audit.parquet", "report.md", "manifest.json"
# The report's figures, each written as NAME.png beside report.md.
FIGURES = ("scores", "run-time", "graphs", "degradation")
_TRUTH, _FAULT, _DATA_SUFFIX = ".truth.json", ".fault.json", ".parquet"


@dataclass(frozen=True)
class Layout:
    """The layout of the output folder `root`."""

    root: Path

    def model(self, name: str) -> Path:
        """A model's or fault case's configuration."""
        return self.root / _MODELS / f"{name}.yaml"

    def truth(self, name: str) -> Path:
        """A model's or fault case's true graph."""
        return self.root / _MODELS / f"{name}{_TRUTH}"

    def fault(self, name: str) -> Path:
        """A fault case's fault and its truth."""
        return self.root / _MODELS / f"{name}{_FAULT}"

    def data(self, key: str) -> Path:
        """A dataset."""
        return self.root / _DATA / f"{key}{_DATA_SUFFIX}"

    def coarse_truth(self, key: str) -> Path:
        """The truth of an aggregated dataset, on its coarse grid, beside it."""
        return self.root / _DATA / f"{key}{_TRUTH}"

    def estimate(self, key: str, suffix: str) -> Path:
        """What a method found, in the file type `suffix` (with its dot)."""
        return self.root / _ESTIMATES / f"{key}{suffix}"

    @property
    def scores(self) -> Path:
        """A row per method run."""
        return self.root / _SCORES

    @property
    def audit(self) -> Path:
        """A row per audited dataset and baseline."""
        return self.root / _AUDIT

    @property
    def report(self) -> Path:
        """The report."""
        return self.root / _REPORT

    @property
    def manifest(self) -> Path:
        """The record of what the bench and its exports wrote."""
        return self.root / _MANIFEST

    def figure(self, name: str) -> Path:
        """One of the report's FIGURES."""
        if name not in FIGURES:
            raise ValueError(f"{name} is not a figure of the report")
        return self.root / f"{name}.png"

    def export(self, fmt: str) -> Path:
        """The folder of an export."""
        return self.root / _EXPORTS / fmt

    def name(self, path: Path) -> str:
        """The name the manifest records a path of the layout under: relative, with slashes."""
        return path.relative_to(self.root).as_posix()

    def places(self, formats: Iterable[str]) -> list[Path]:
        """Every folder the bench or an export of one of `formats` writes files into directly."""
        return [self.root, *(self.root / folder for folder in (_MODELS, _DATA, _ESTIMATES)),
                self.root / _EXPORTS, *(self.export(fmt) for fmt in formats)]

    @staticmethod
    def holds(name: str) -> bool:
        """Whether the manifest name `name` is a place where the bench or an export writes: a
        result or figure at the top, a file directly in models/, data/ or estimates/, or one
        under exports/FORMAT/. The manifest itself is none: the tools rewrite it, never delete it."""
        path = PurePosixPath(name)
        parts = path.parts
        if path.is_absolute() or ".." in parts:
            return False
        top = {_SCORES, _AUDIT, _REPORT, *(f"{figure}.png" for figure in FIGURES)}
        return ((len(parts) == 1 and name in top) or (len(parts) == 2 and parts[0] in (_MODELS, _DATA, _ESTIMATES))
                or (len(parts) >= 3 and parts[0] == _EXPORTS))

    @staticmethod
    def is_data(name: str) -> bool:
        """Whether the manifest name `name` is a dataset's."""
        parts = PurePosixPath(name).parts
        return len(parts) == 2 and parts[0] == _DATA and name.endswith(_DATA_SUFFIX)

    @staticmethod
    def is_fault(name: str) -> bool:
        """Whether a file's name is that of a fault case's fault file."""
        return name.endswith(_FAULT)

    @staticmethod
    def truth_of_fault(fault: Path) -> Path:
        """The truth beside a fault case's fault file."""
        return fault.with_name(fault.name.removesuffix(_FAULT) + _TRUTH)
