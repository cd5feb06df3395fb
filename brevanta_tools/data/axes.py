"""Realistic data as axes: transforms of a run's values after simulation, each with levels.

A run's values are a float32 array, one row per main step and one column per node. An axis
level turns them into a new float32 array, NaN where a value is missing; the levels that draw
take a numpy Generator or an integer seed. Level 0 of every axis gives the values back byte for
byte and draws nothing, so the draws of what follows do not change either. A level out of range
raises AxisError (a ValueError) before any work, naming the axis and the level.

=================  ===================  ======================================  ============
axis               plan key, flag       levels, as text                         level 0
=================  ===================  ======================================  ============
aggregation        aggregation,         ``mean:K``, ``sum:K``, ``subsample:K``  ``none``
                   --aggregation
measurement noise  measurement_noise,   ``SHARE``                               ``0``
                   --measurement-noise
missing values     missing, --missing   ``mcar:RATE``, ``blocks:RATE:LENGTH``   ``none``
standardisation    standardisation,     ``zscore``, ``minmax``                  ``none``
                   --standardisation
=================  ===================  ======================================  ============

A plan may write a level as its text or as a mapping: ``missing: {mcar: 0.1}``,
``missing: {blocks: {rate: 0.1, length: 20}}``, ``aggregation: {mean: 4}``,
``measurement_noise: 0.2``, ``standardisation: zscore``. Every way of writing level 0
(``mcar:0``, ``mean:1``) is the same level as ``none``.

DataAxes holds one level of each axis and applies them in the order in which real data meets
them: aggregation (the process is recorded on a coarser grid than it runs on), measurement noise
(the instrument errs on what it records), missing values (records get lost), standardisation (the
analyst's first step). Each axis draws from its own stream of the one seed, so the level of one
axis never changes the draws of another.
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping
from dataclasses import dataclass, field, fields
from typing import ClassVar, Protocol

import numpy as np

from brevanta_tools import seeds
from brevanta_tools.model.graph import TrueGraph
from brevanta_tools.model.timescale import aggregated_graph, subsampled_graph

__all__ = ["AXES", "AXES_STREAM", "Aggregation", "Axis", "AxisError", "DataAxes", "MeasurementNoise", "Missing", "Standardisation",
           "column_moments", "parse_level"]

NONE = "none"
# The axes' stream under a run's seed: a spawn key far from the run's replicates (0, 1, ...).
AXES_STREAM = seeds.key_of("axes")


class AxisError(ValueError):
    """A level that is out of range, unreadable, or impossible for the run; `axis` names the axis."""

    def __init__(self, axis: str, level: str, reason: str) -> None:
        super().__init__(f"{axis} {level}: {reason}")
        self.axis = axis


class Axis(Protocol):
    """One level of one axis."""

    name: ClassVar[str]

    @property
    def identity(self) -> bool:
        """Whether this is level 0, which gives the values back unchanged."""
        ...

    def text(self) -> str:
        """The level as a flag's value, which the axis's from_value reads back to the same level."""
        ...

    def check_rows(self, rows: int) -> None:
        """Raises AxisError when the level cannot apply to a run of `rows` steps."""
        ...

    def apply(self, values: np.ndarray, rng: np.random.Generator | int) -> np.ndarray:
        """The values after this level: a new float32 array."""
        ...


@dataclass(frozen=True)
class Aggregation:
    """Each window of `factor` steps becomes one step: its mean, its sum, or (``subsample``) its
    last step, so that every `factor`-th step is kept. A trailing part of a window is dropped; a
    window with a missing value aggregates to a missing value. Draws nothing."""

    method: str = "mean"
    factor: int = 1

    name: ClassVar[str] = "aggregation"
    METHODS: ClassVar[tuple[str, ...]] = ("mean", "sum", "subsample")

    def __post_init__(self) -> None:
        if self.method not in self.METHODS:
            raise AxisError(self.name, f"{self.method}:{self.factor}",
                            f"unknown method; one of {', '.join(self.METHODS)}")
        if not _is_integer(self.factor) or self.factor < 1:
            raise AxisError(self.name, f"{self.method}:{self.factor}", "k must be an integer of 1 or more")
        if self.factor == 1:
            object.__setattr__(self, "method", "mean")

    @property
    def identity(self) -> bool:
        """Whether this is level 0 (k = 1)."""
        return self.factor == 1

    def text(self) -> str:
        """``none``, or ``METHOD:K``."""
        return NONE if self.identity else f"{self.method}:{self.factor}"

    @classmethod
    def from_value(cls, value: object) -> Aggregation:
        """A level from its text (``mean:4``) or a plan's mapping (``{mean: 4}``)."""
        if isinstance(value, str):
            if value == NONE:
                return cls()
            method, separator, factor = value.partition(":")
            if not separator:
                raise AxisError(cls.name, repr(value), f"not METHOD:K (one of {', '.join(cls.METHODS)}) or none")
            return cls(method, _integer(cls.name, value, factor))
        kind, level = _single_entry(cls.name, value)
        return cls(kind, _integer(cls.name, value, level))

    def check_rows(self, rows: int) -> None:
        """Refuses a k above the run's length: not one coarse step would be whole."""
        if self.factor > rows:
            raise AxisError(self.name, self.text(), f"k = {self.factor} is more than the run's {rows} steps")

    def apply(self, values: np.ndarray, rng: np.random.Generator | int | None = None) -> np.ndarray:
        """The coarse values: one row per whole window of k rows (`rng` is not used)."""
        values = _checked(values)
        if self.identity:
            return values.copy()
        self.check_rows(len(values))
        coarse = len(values) // self.factor
        if self.method == "subsample":
            return values[self.factor - 1::self.factor][:coarse].copy()
        windows = values[: coarse * self.factor].reshape(coarse, self.factor, values.shape[1])
        combined = windows.sum(axis=1, dtype=np.float64)
        if self.method == "mean":
            combined /= self.factor
        return combined.astype(np.float32)

    def time_steps(self, steps: np.ndarray) -> np.ndarray:
        """The time step of each coarse row: that of the last step of its window."""
        return steps[self.factor - 1::self.factor][: len(steps) // self.factor].copy()

    def truth(self, graph: TrueGraph, max_lag: int | None = None) -> TrueGraph:
        """The true graph on the coarse grid (brevanta_tools.model.timescale); the graph itself at level 0."""
        if self.identity:
            return graph
        if self.method == "subsample":
            return subsampled_graph(graph, self.factor, max_lag)
        return aggregated_graph(graph, self.factor, max_lag)


@dataclass(frozen=True)
class MeasurementNoise:
    """Gaussian measurement error added to every value, with a standard deviation of `share`
    times its column's standard deviation over the run (missing values left out). A constant
    column stays as it is; a missing value stays missing."""

    share: float = 0.0

    name: ClassVar[str] = "measurement_noise"

    def __post_init__(self) -> None:
        if not _is_number(self.share) or not math.isfinite(self.share) or self.share < 0:
            raise AxisError(self.name, repr(self.share),
                            "the share of each column's standard deviation must be a number of 0 or more")
        object.__setattr__(self, "share", float(self.share))

    @property
    def identity(self) -> bool:
        """Whether this is level 0 (no noise)."""
        return self.share == 0

    def text(self) -> str:
        """The share, as a number."""
        return _plain(self.share)

    @classmethod
    def from_value(cls, value: object) -> MeasurementNoise:
        """A level from its text (``0.2``) or a plan's number."""
        if isinstance(value, str):
            return cls(_number(cls.name, value, value))
        return cls(value)  # type: ignore[arg-type]  # __post_init__ refuses what is no number

    def check_rows(self, rows: int) -> None:
        """Any run takes measurement noise."""

    def apply(self, values: np.ndarray, rng: np.random.Generator | int) -> np.ndarray:
        """The values with noise added (computed in double precision, then rounded to float32)."""
        values = _checked(values)
        if self.identity:
            return values.copy()
        generator = np.random.default_rng(rng)
        _, spread = column_moments(values)
        noise = generator.standard_normal(values.shape) * (self.share * np.nan_to_num(spread))
        noisy: np.ndarray = (values + noise).astype(np.float32)
        return noisy


@dataclass(frozen=True)
class Missing:
    """Values removed (made NaN) completely at random, in each column on its own: `rate` of the
    column in expectation, as single values (``mcar``) or as blocks of `length` consecutive steps
    (``blocks``) that do not overlap. The number of blocks of a column is rate x rows / length,
    rounded up or down at random so that its expectation is exact; their places are drawn
    uniformly among all ways to lay that many blocks apart on a circle of the rows, so that every
    step is missing equally often: a block that runs past the last step goes on at the first."""

    mode: str = "mcar"
    rate: float = 0.0
    length: int = 1

    name: ClassVar[str] = "missing"
    MODES: ClassVar[tuple[str, ...]] = ("mcar", "blocks")

    def __post_init__(self) -> None:
        written = f"{self.mode}:{self.rate}" + (f":{self.length}" if self.mode == "blocks" else "")
        if self.mode not in self.MODES:
            raise AxisError(self.name, written, f"unknown kind; one of {', '.join(self.MODES)}")
        if not _is_number(self.rate) or not 0 <= self.rate < 1:
            raise AxisError(self.name, written, "the rate must be a number in [0, 1)")
        if not _is_integer(self.length) or self.length < 1:
            raise AxisError(self.name, written, "the block length must be an integer of 1 or more")
        if self.mode == "mcar" and self.length != 1:
            raise AxisError(self.name, written, "mcar takes single values: its length is 1")
        object.__setattr__(self, "rate", float(self.rate))
        if self.rate == 0:
            object.__setattr__(self, "mode", "mcar")
            object.__setattr__(self, "length", 1)

    @property
    def identity(self) -> bool:
        """Whether this is level 0 (nothing missing)."""
        return self.rate == 0

    def text(self) -> str:
        """``none``, ``mcar:RATE`` or ``blocks:RATE:LENGTH``."""
        if self.identity:
            return NONE
        return f"mcar:{_plain(self.rate)}" if self.mode == "mcar" else f"blocks:{_plain(self.rate)}:{self.length}"

    @classmethod
    def from_value(cls, value: object) -> Missing:
        """A level from its text (``blocks:0.1:20``) or a plan's mapping (``{mcar: 0.1}``,
        ``{blocks: {rate: 0.1, length: 20}}``)."""
        if isinstance(value, str):
            if value == NONE:
                return cls()
            parts = value.split(":")
            if parts[0] == "mcar" and len(parts) == 2:
                return cls("mcar", _number(cls.name, value, parts[1]))
            if parts[0] == "blocks" and len(parts) == 3:
                return cls("blocks", _number(cls.name, value, parts[1]), _integer(cls.name, value, parts[2]))
            raise AxisError(cls.name, repr(value), "not mcar:RATE, blocks:RATE:LENGTH or none")
        mode, level = _single_entry(cls.name, value)
        if mode == "blocks":
            if not isinstance(level, Mapping) or set(level) != {"rate", "length"}:
                raise AxisError(cls.name, repr(value), "blocks takes a mapping {rate: RATE, length: LENGTH}")
            return cls("blocks", level["rate"], level["length"])
        return cls(mode, level)  # type: ignore[arg-type]  # __post_init__ refuses what is no number

    def check_rows(self, rows: int) -> None:
        """Refuses blocks longer than the run."""
        if not self.identity and self.length > rows:
            raise AxisError(self.name, self.text(), f"a block of {self.length} steps is longer than the run's "
                                                    f"{rows} steps")

    def apply(self, values: np.ndarray, rng: np.random.Generator | int) -> np.ndarray:
        """The values with the drawn ones made NaN."""
        values = _checked(values)
        if self.identity:
            return values.copy()
        self.check_rows(len(values))
        generator = np.random.default_rng(rng)
        result = values.copy()
        for column in range(values.shape[1]):
            result[self._removed(len(values), generator), column] = np.nan
        return result

    def _removed(self, rows: int, rng: np.random.Generator) -> np.ndarray:
        """The rows removed from one column."""
        expected = self.rate * rows / self.length
        whole = math.floor(expected)
        blocks = min(whole + int(rng.random() < expected - whole), rows // self.length)
        # Laying out `blocks` blocks among the other rows is choosing which of the
        # rows - blocks * (length - 1) places in the sequence of blocks and free rows hold a block;
        # turning the layout by a uniform number of rows spreads it evenly over the circle.
        places = np.sort(rng.choice(rows - blocks * (self.length - 1), size=blocks, replace=False))
        firsts = places + np.arange(blocks) * (self.length - 1) + int(rng.integers(rows))
        return (firsts[:, None] + np.arange(self.length)).ravel() % rows


@dataclass(frozen=True)
class Standardisation:
    """Each column rescaled over the run, missing values left out: ``zscore`` to mean 0 and
    standard deviation 1, ``minmax`` to [0, 1]. A constant column becomes 0; a missing value
    stays missing. Computed in double precision, then rounded to float32. Draws nothing."""

    method: str = NONE

    name: ClassVar[str] = "standardisation"
    METHODS: ClassVar[tuple[str, ...]] = (NONE, "zscore", "minmax")

    def __post_init__(self) -> None:
        if self.method not in self.METHODS:
            raise AxisError(self.name, repr(self.method), f"unknown method; one of {', '.join(self.METHODS)}")

    @property
    def identity(self) -> bool:
        """Whether this is level 0 (``none``)."""
        return self.method == NONE

    def text(self) -> str:
        """The method."""
        return self.method

    @classmethod
    def from_value(cls, value: object) -> Standardisation:
        """A level from its text, in a flag or a plan (``zscore``)."""
        if not isinstance(value, str):
            raise AxisError(cls.name, repr(value), f"not one of {', '.join(cls.METHODS)}")
        return cls(value)

    def check_rows(self, rows: int) -> None:
        """Any run can be standardised."""

    def apply(self, values: np.ndarray, rng: np.random.Generator | int | None = None) -> np.ndarray:
        """The rescaled values (`rng` is not used)."""
        values = _checked(values)
        if self.identity:
            return values.copy()
        present = ~np.isnan(values)
        wide = values.astype(np.float64)
        if self.method == "zscore":
            centre, spread = column_moments(values)
        else:
            centre, highest = _range(values)
            spread = highest - centre
        scaled = np.zeros_like(wide)
        usable = present & (spread > 0)
        np.divide(wide - np.where(present, centre, 0.0), spread, out=scaled, where=usable)
        return np.where(present, scaled, np.nan).astype(np.float32)


AXES: dict[str, type[Aggregation] | type[MeasurementNoise] | type[Missing] | type[Standardisation]] = {
    kind.name: kind for kind in (Aggregation, MeasurementNoise, Missing, Standardisation)
}


def parse_level(axis: str, value: object) -> Axis:
    """A level of the axis named by its plan key, from a flag's text or a plan's value.

    Raises
    ------
    AxisError
        For an unknown axis, or a level that is unreadable or out of range.
    """
    kind = AXES.get(axis)
    if kind is None:
        raise AxisError(axis, repr(value), f"unknown axis; the axes are {', '.join(AXES)}")
    return kind.from_value(value)


@dataclass(frozen=True)
class DataAxes:
    """One level of each axis (level 0 unless given), applied in the order of the fields."""

    aggregation: Aggregation = field(default_factory=Aggregation)
    measurement_noise: MeasurementNoise = field(default_factory=MeasurementNoise)
    missing: Missing = field(default_factory=Missing)
    standardisation: Standardisation = field(default_factory=Standardisation)

    @classmethod
    def from_mapping(cls, mapping: Mapping[str, object]) -> DataAxes:
        """The levels of a plan's mapping from axis names (AXES) to levels; axes left out are at level 0."""
        levels = {axis: parse_level(axis, value) for axis, value in mapping.items()}
        return cls(**levels)  # type: ignore[arg-type]  # parse_level gives each axis its own type

    @property
    def levels(self) -> tuple[Axis, ...]:
        """The levels in the order they apply."""
        return tuple(getattr(self, item.name) for item in fields(self))

    @property
    def identity(self) -> bool:
        """Whether every axis is at level 0."""
        return all(level.identity for level in self.levels)

    def to_json(self) -> dict[str, str]:
        """The levels other than 0, as text by axis name: equal levels, equal mappings."""
        return {level.name: level.text() for level in self.levels if not level.identity}

    def check_rows(self, rows: int) -> None:
        """Raises AxisError when a level cannot apply to a run of `rows` steps (before any work)."""
        for level in self.levels:
            level.check_rows(rows)
            if isinstance(level, Aggregation) and not level.identity:
                rows //= level.factor

    def apply(self, values: np.ndarray, seed: int | np.random.SeedSequence) -> np.ndarray:
        """The values after every level, axis i drawing from the child of the seed's
        SeedSequence with spawn key i (brevanta_tools.seeds.derive)."""
        self.check_rows(len(_checked(values)))
        root = seeds.sequence(seed)
        for index, level in enumerate(self.levels):
            values = level.apply(values, np.random.default_rng(seeds.derive(root, index)))
        return values

    def time_steps(self, steps: np.ndarray) -> np.ndarray:
        """The time step of each row of the result, from those of the run's rows."""
        return self.aggregation.time_steps(steps)

    def truth(self, graph: TrueGraph, max_lag: int | None = None) -> TrueGraph:
        """The true graph of the result: the run's own, or the one on the coarse grid."""
        return self.aggregation.truth(graph, max_lag)


def _checked(values: np.ndarray) -> np.ndarray:
    if not isinstance(values, np.ndarray) or values.dtype != np.float32 or values.ndim != 2:
        described = f"{values.dtype} of shape {values.shape}" if isinstance(values, np.ndarray) else \
            type(values).__name__
        raise ValueError(f"the values must be a float32 array of rows x nodes, not {described}")
    return values


def column_moments(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Each column's mean and standard deviation over its values that are not missing (NaN
    for a column without any), in double precision; exactly 0 for a constant column, whose
    mean may round away from its value."""
    present = ~np.isnan(values)
    count = present.sum(axis=0)
    wide = np.where(present, values.astype(np.float64), 0.0)
    mean = np.divide(wide.sum(axis=0), count, out=np.full(count.shape, np.nan), where=count > 0)
    squares = np.where(present, (wide - mean) ** 2, 0.0).sum(axis=0)
    variance = np.divide(squares, count, out=np.full(count.shape, np.nan), where=count > 0)
    low, high = _range(values)
    return mean, np.where(low == high, 0.0, np.sqrt(variance))


def _range(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Each column's smallest and largest value that is not missing (inf and -inf for a column without any)."""
    present = ~np.isnan(values)
    wide = values.astype(np.float64)
    return np.where(present, wide, np.inf).min(axis=0), np.where(present, wide, -np.inf).max(axis=0)


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool)


def _is_integer(value: object) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def _number(axis: str, level: object, text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise AxisError(axis, repr(level), f"{text!r} is not a number") from None


def _integer(axis: str, level: object, value: object) -> int:
    if isinstance(value, str):
        if not re.fullmatch(r"[-+]?[0-9]+", value):
            raise AxisError(axis, repr(level), f"{value!r} is not a whole number")
        return int(value)
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if not isinstance(value, (int, np.integer)) or isinstance(value, bool):
        raise AxisError(axis, repr(level), f"{value!r} is not a whole number")
    return int(value)


def _single_entry(axis: str, value: object) -> tuple[str, object]:
    if not isinstance(value, Mapping) or len(value) != 1:
        raise AxisError(axis, repr(value), "a level is its text or a mapping of one entry, {KIND: LEVEL}")
    ((kind, level),) = value.items()
    return str(kind), level


def _plain(value: float) -> str:
    """A number as a level's text writes it: 2 rather than 2.0."""
    return str(int(value)) if value.is_integer() else repr(value)
