"""What brevanta-bench calls: the method contract, the built-in methods, and finding a method by name.

A method is a function::

    method(data: pandas.DataFrame, context: RunContext, /, **params) -> result

`data` holds one run: the time step as the index, one column per observed node in the
configuration's order (a hidden node has none). `params` are the plan's keyword parameters of
the method. A discovery method returns
an estimate in any form brevanta_tools.scoring.score.to_estimate reads (a tigramite results dict, an
N×N×(L+1) array, a summary DataFrame, a JSON-like dict of links); a root-cause method
returns the node names, most likely root cause first. On a model with hidden nodes, and for a
method that writes marks of latent confounding (`lpcmci`), the estimate is kept as a graph of
marks (brevanta_tools.model.mixed_graph) and scored against the truth over the observed nodes.

Data may have missing values (NaN) when a plan sets the axis `missing`. A method takes them
only when it says so: a built-in one by its `missing` field, one of a package by an attribute
``takes_missing = True`` on its function. Any other method is not called on such data: the
bench records MissingValuesError, naming the method and how many values are missing.
"""

from __future__ import annotations

import importlib
import io
import math
import re
import sys
import warnings
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path
from importlib.metadata import packages_distributions
from typing import TYPE_CHECKING, Protocol

import numpy as np

from brevanta_tools.model.hidden import read_hidden
from brevanta_tools.model.mixed_graph import MixedGraph, graph_of_marks

from brevanta_tools.cases.faults import rank_root_causes
from brevanta_tools.files import write_atomic, write_json
from brevanta_tools.scoring.score import Estimate, to_estimate
from brevanta_tools.scoring.truth import MARKS, read_truth

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["BUILTINS", "Builtin", "Method", "MethodError", "MissingValuesError", "RunContext", "baseline_ranker",
           "check_missing", "estimate_bytes", "lagged_correlation", "lpcmci", "package_of", "pcmciplus", "resolve",
           "save_result", "scored_as_marks"]

ENTRY_POINT = re.compile(r"[A-Za-z_][\w.]*:[A-Za-z_]\w*")


@dataclass(frozen=True)
class RunContext:
    """What a method may know about the run besides its data."""

    model: str  # the model's (or fault case's) name
    replicate: int
    nodes: tuple[str, ...]  # the columns of the data, in order: the observed nodes
    max_lag: int  # the largest lag of the true graph: the usual hint for a method's own largest lag
    seed: int  # for the method's own draws; from its stream under the plan's seed, so a rerun draws the same
    fault_start: int | None = None  # the first faulty time step of a fault case (an index value of the data)


class Method(Protocol):
    """The function contract (see the module's docstring)."""

    def __call__(self, data: pd.DataFrame, context: RunContext, /, **params: object) -> object: ...


class MethodError(ValueError):
    """A method name that is neither built in nor an importable entry point."""


class MissingValuesError(ValueError):
    """Data with missing values for a method that does not take them."""


# What tigramite's missing_flag marks in place of NaN, which its DataFrame refuses: no float32
# value of a run comes near it.
MISSING_FLAG = 1e300


def lagged_correlation(data: pd.DataFrame, context: RunContext, /, *, tau_max: int | None = None,
                       alpha: float = 0.01) -> dict[str, np.ndarray]:
    """A baseline: a link i -> j at lag L wherever the Pearson correlation of i at t - L with j at
    t is significant at `alpha` (Fisher's z). Links at lag 0 stay unoriented (o-o).
    `tau_max` defaults to the true graph's largest lag, at least 1. Missing values are left out
    pair by pair: each correlation and its test use the steps where both values are present.
    Returns tigramite's results layout: graph, p_matrix, val_matrix, each N×N×(tau_max + 1)."""
    tau_max = max(1, context.max_lag) if tau_max is None else tau_max
    values = data.to_numpy(dtype=np.float64)
    steps, count = values.shape
    if steps - tau_max < 4:
        raise ValueError(f"{steps} steps are too few for tau_max {tau_max}")
    rows: float | np.ndarray = steps - tau_max
    val = np.zeros((count, count, tau_max + 1))
    if np.isnan(values).any():
        rows = np.zeros((count, count, tau_max + 1))
        for lag in range(tau_max + 1):
            val[:, :, lag], rows[:, :, lag] = _pairwise_correlation(values[tau_max - lag: steps - lag],
                                                                    values[tau_max:])
    else:
        current = _standardized(values[tau_max:])
        for lag in range(tau_max + 1):
            val[:, :, lag] = _standardized(values[tau_max - lag: steps - lag]).T @ current / rows
    np.fill_diagonal(val[:, :, 0], 0.0)
    z = np.arctanh(np.clip(np.abs(val), 0.0, 1.0 - 1e-12)) * np.sqrt(np.maximum(np.asarray(rows) - 3, 1))
    p_matrix = np.vectorize(math.erfc)(z / math.sqrt(2.0))
    np.fill_diagonal(p_matrix[:, :, 0], 1.0)
    graph = np.where(p_matrix < alpha, "-->", "").astype("<U3")
    graph[:, :, 0] = np.where(graph[:, :, 0] == "-->", "o-o", "")
    return {"graph": graph, "p_matrix": p_matrix, "val_matrix": val}


def _pairwise_correlation(before: np.ndarray, after: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The Pearson correlation of each column of `before` with each of `after` over the rows where
    both are present, and the number of those rows; 0 where fewer than two rows or a constant one."""
    present_before, present_after = (~np.isnan(before)).astype(np.float64), (~np.isnan(after)).astype(np.float64)
    rows = present_before.T @ present_after
    with np.errstate(divide="ignore", invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the mean of a column without a value
        # Centred first, so that the sums of squares below do not cancel.
        x = np.nan_to_num(before - np.nanmean(before, axis=0))
        y = np.nan_to_num(after - np.nanmean(after, axis=0))
        mean_x, mean_y = (x.T @ present_after) / rows, (present_before.T @ y) / rows
        covariance = (x.T @ y) / rows - mean_x * mean_y
        var_x = ((x**2).T @ present_after) / rows - mean_x**2
        var_y = (present_before.T @ y**2) / rows - mean_y**2
        correlation = covariance / np.sqrt(var_x * var_y)
    usable = (rows >= 2) & (var_x > 0) & (var_y > 0) & np.isfinite(correlation)
    return np.where(usable, np.clip(correlation, -1.0, 1.0), 0.0), rows


def _standardized(block: np.ndarray) -> np.ndarray:
    """Columns with mean 0 and variance 1; a constant column becomes zeros."""
    centred = block - block.mean(axis=0)
    std = centred.std(axis=0)
    return np.divide(centred, std, out=np.zeros_like(centred), where=std > 0)


def pcmciplus(data: pd.DataFrame, context: RunContext, /, *, tau_max: int | None = None,
              alpha: float = 0.01) -> dict[str, np.ndarray]:
    """tigramite's PCMCI+ with partial-correlation tests at `alpha` (pc_alpha) up to `tau_max`
    (default: the true graph's largest lag, at least 1). Constant columns carry no information
    for a test and are left out: they get no links. Returns tigramite's results layout for
    every column."""
    # Imported here: tigramite is an optional extra, and slow to import (brevanta-bench's method
    # servers import it once, where it is installed).
    from tigramite import data_processing
    from tigramite.independence_tests.parcorr import ParCorr
    from tigramite.pcmci import PCMCI

    tau_max = max(1, context.max_lag) if tau_max is None else tau_max
    return _on_varying_columns(data, tau_max, lambda frame: PCMCI(
        dataframe=_tigramite_frame(data_processing, frame), cond_ind_test=ParCorr(),
        verbosity=0).run_pcmciplus(tau_min=0, tau_max=tau_max, pc_alpha=alpha))


def _tigramite_frame(data_processing: object, frame: pd.DataFrame) -> object:
    """tigramite's DataFrame of the frame; with missing values, marked by its missing_flag, which
    leaves out every sample whose window holds one."""
    values = frame.to_numpy()
    if not np.isnan(values).any():
        return data_processing.DataFrame(values, var_names=list(frame.columns))  # type: ignore[attr-defined]
    return data_processing.DataFrame(np.where(np.isnan(values), MISSING_FLAG, values),  # type: ignore[attr-defined]
                                     var_names=list(frame.columns), missing_flag=MISSING_FLAG)


def _on_varying_columns(data: pd.DataFrame, tau_max: int,
                        run: Callable[[pd.DataFrame], dict[str, np.ndarray]]) -> dict[str, np.ndarray]:
    """tigramite's results of `run` on the columns that vary, spread over every column: a constant
    column (over its values present) carries no information for a test, and gets no links."""
    values = data.to_numpy(dtype=np.float64)
    if np.isnan(values).any():
        with warnings.catch_warnings():  # a column with no value left is no column that varies
            warnings.simplefilter("ignore", RuntimeWarning)
            kept = np.flatnonzero(np.nanmin(values, axis=0) < np.nanmax(values, axis=0))
    else:
        kept = np.flatnonzero(values.std(axis=0) > 0)
    count = values.shape[1]
    graph = np.full((count, count, tau_max + 1), "", dtype="<U3")
    p_matrix = np.ones((count, count, tau_max + 1))
    val_matrix = np.zeros((count, count, tau_max + 1))
    if len(kept) >= 2:
        import pandas as pd

        results = run(pd.DataFrame(values[:, kept], columns=[data.columns[int(i)] for i in kept]))
        block = np.ix_(kept, kept, range(tau_max + 1))
        graph[block] = results["graph"]
        p_matrix[block] = results["p_matrix"]
        val_matrix[block] = results["val_matrix"]
    return {"graph": graph, "p_matrix": p_matrix, "val_matrix": val_matrix}


def lpcmci(data: pd.DataFrame, context: RunContext, /, *, tau_max: int | None = None, alpha: float = 0.01,
           n_preliminary_iterations: int = 1) -> dict[str, np.ndarray]:
    """tigramite's LPCMCI, which allows for hidden common causes, with partial-correlation tests
    at `alpha` (pc_alpha) up to `tau_max` (default: the true graph's largest lag, at least 1) and
    `n_preliminary_iterations` preliminary phases (tigramite's default, 1). Constant columns are
    left out and get no links. Returns tigramite's results layout for every column; its graph
    holds LPCMCI's marks (-->, <->, o->, o-o, x-x, ...)."""
    from tigramite import data_processing
    from tigramite.independence_tests.parcorr import ParCorr
    from tigramite.lpcmci import LPCMCI

    tau_max = max(1, context.max_lag) if tau_max is None else tau_max
    return _on_varying_columns(data, tau_max, lambda frame: LPCMCI(
        dataframe=_tigramite_frame(data_processing, frame), cond_ind_test=ParCorr(), verbosity=0).run_lpcmci(
            tau_min=0, tau_max=tau_max, pc_alpha=alpha, n_preliminary_iterations=n_preliminary_iterations))


def baseline_ranker(data: pd.DataFrame, context: RunContext, /) -> list[str]:
    """The fault injector's baseline root-cause ranker, on the data from the fault's start on."""
    if context.fault_start is None:
        raise ValueError("a root-cause method runs on fault cases only")
    return list(rank_root_causes(data, context.fault_start))


@dataclass(frozen=True)
class Builtin:
    """A built-in method: its function, what it finds and the package it comes from."""

    function: Callable[..., object]
    kind: str  # "discovery" or "root-cause"
    package: str  # the distribution whose version the manifest records
    marks: bool = False  # its graphs hold marks of hidden confounding: scored against the DPAG
    missing: bool = False  # it takes data with missing values


BUILTINS: dict[str, Builtin] = {
    "pcmciplus": Builtin(pcmciplus, "discovery", "tigramite", missing=True),
    "lpcmci": Builtin(lpcmci, "discovery", "tigramite", marks=True, missing=True),
    "lagged-correlation": Builtin(lagged_correlation, "discovery", "numpy", missing=True),
    "baseline-ranker": Builtin(baseline_ranker, "root-cause", "brevanta"),
}


def resolve(entry: str, search: Iterable[object] = ()) -> Callable[..., object]:
    """The function of a built-in name or of `package.module:function`, importing the module
    with the `search` folders first on the path. MethodError says why not."""
    if entry in BUILTINS:
        return BUILTINS[entry].function
    if not ENTRY_POINT.fullmatch(entry):
        raise MethodError(f"unknown method {entry!r}: neither built in ({', '.join(BUILTINS)}) "
                          "nor an entry point package.module:function")
    module_name, function_name = entry.split(":")
    added = [str(folder) for folder in search if str(folder) not in sys.path]
    sys.path[:0] = added
    try:
        module = importlib.import_module(module_name)
    except Exception as error:  # whatever the module raises while importing
        raise MethodError(f"entry point {entry}: cannot import {module_name}: {type(error).__name__}: {error}") from None
    finally:
        for folder in added:
            sys.path.remove(folder)
    function: object = getattr(module, function_name, None)
    if not callable(function):
        raise MethodError(f"entry point {entry}: {module_name} has no function {function_name}")
    return function


def check_missing(entry: str, function: Callable[..., object], data: pd.DataFrame) -> None:
    """Raises MissingValuesError when the data has missing values and the method does not take them."""
    missing = int(data.isna().to_numpy().sum())
    builtin = BUILTINS.get(entry)
    takes = builtin.missing if builtin is not None else getattr(function, "takes_missing", False) is True
    if missing and not takes:
        raise MissingValuesError(
            f"{entry} does not take missing values, and {missing:,} of the data's {data.size:,} values are missing "
            "(the plan's data.missing); a method of a package that takes them says so by the attribute "
            "takes_missing = True on its function")


def package_of(entry: str) -> str:
    """The distribution that provides a method, for the manifest's versions."""
    if entry in BUILTINS:
        return BUILTINS[entry].package
    top = entry.split(":")[0].split(".")[0]
    return next(iter(packages_distributions().get(top, [])), top)


def scored_as_marks(entry: str, truth_path: Path) -> bool:
    """Whether a discovery method's estimate is kept as a graph of marks and scored against the
    DPAG: for a method that writes such marks, and for every method on a model with hidden nodes."""
    builtin = BUILTINS.get(entry)
    return bool(builtin is not None and builtin.marks) or bool(read_hidden(truth_path)[1])


def save_result(value: object, kind: str, truth_path: Path, path: Path, *, marks: bool = False) -> None:
    """Stores what a method returned in a form the scorer reads: a root-cause ranking as JSON
    (an entry may be a list of tied names), a discovery estimate as tigramite's results (.npz)
    or, for a summary graph, as a summary adjacency (.csv). With `marks`, a discovery estimate
    (tigramite's results or an array of marks over the observed nodes) is stored as its graph
    of marks and the observed nodes' names (.npz)."""
    if kind == "root-cause":
        if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
            raise TypeError(f"a root-cause method returns node names, most likely first, not a {type(value).__name__}")
        write_json(path, {"ranking": [entry if isinstance(entry, str) else sorted(entry) for entry in value]})
        return
    if marks:
        graph = value.get("graph") if isinstance(value, dict) else value
        nodes = read_hidden(truth_path)[0]
        found = MixedGraph(tuple(nodes), graph_of_marks(graph, nodes, source="the method's result"))
        buffer = io.BytesIO()
        np.savez(buffer, graph=found.to_array(), var_names=np.array(nodes, dtype=str))
        write_atomic(path, buffer.getvalue())
        return
    estimate = to_estimate(value, read_truth(truth_path), source="the method's result")
    write_atomic(path.with_suffix(".csv") if estimate.summary_only else path, estimate_bytes(estimate))


def estimate_bytes(estimate: Estimate) -> bytes:
    """An estimate as read_estimate reads it back to the same links and the same order of candidates."""
    marks = np.array(MARKS)[estimate.graph]
    scores = estimate.scores
    if estimate.summary_only:
        values = estimate.graph[:, :, 0].astype(np.float64)
        if scores is not None:
            values = np.where(values != 0, scores[:, :, 0], 0.0)
        import pandas as pd  # a method's process has it; the plan imports this module for its names

        return pd.DataFrame(values, index=estimate.names, columns=estimate.names).to_csv().encode("utf-8")
    same = marks[:, :, 0]
    same[(same == "") & (same.T == "-->")] = "<--"
    arrays: dict[str, np.ndarray] = {"graph": marks, "var_names": np.array(estimate.names, dtype=str)}
    if estimate.p_values is not None:
        arrays["p_matrix"] = estimate.p_values
    elif scores is not None:
        # The reader takes the size of val_matrix for the score: ranks keep the order and the ties
        # of any scores, -inf for candidates left unscored included.
        arrays["val_matrix"] = np.unique(scores, return_inverse=True)[1].reshape(scores.shape) + 1.0
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)  # type: ignore[arg-type]  # the stubs take every keyword for allow_pickle
    return buffer.getvalue()
