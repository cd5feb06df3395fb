"""Hypothesis properties of every reader that a user feeds: the plan, the family file and the four
estimate formats. test_tools_reliability runs each in a child process under an address-space
limit: whatever the bytes, the reader gives its value or one line that names the file, within
the memory that the child has, and never a traceback.

    python reader_properties.py FOLDER NAME    (NAME: plan, family, json, csv, npy or npz)
"""

import contextlib
import csv
import io
import json
import os
import pathlib
import sys
import zipfile

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp
from ruamel.yaml import YAML

from brevanta_tools.bench import plan
from brevanta_tools.scoring import score
from brevanta_tools.model.config import ConfigError
from brevanta_tools.cases.generate import KINDS, STRUCTURES, ModelFamily, read_family

SETTINGS = settings(max_examples=150, deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))
NODES = ["a", "b", "c"]
TRUTH = {"nodes": NODES, "edges": [{"parent": "a", "child": "b", "lag": 0}, {"parent": "b", "child": "c", "lag": 1}]}

# What a user writes: plain values, the extremes of numbers, and names that lead somewhere else.
SCALARS = (st.none() | st.booleans() | st.integers() | st.integers(-(2**70), 2**70) | st.floats()
           | st.text(max_size=10)
           | st.sampled_from(["../x", "/dev/zero", "a/b", "2GiB", "0.5", "1e400", "-->", "o-o", "", "\n"]))
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=3)
                      | st.dictionaries(st.text(max_size=6), inner, max_size=3), max_leaves=10)


def mapping(keys: list[str], values: st.SearchStrategy = SCALARS) -> st.SearchStrategy:
    """Mappings of some of these keys (and now and then another), each with a value."""
    return st.dictionaries(st.sampled_from(keys) | st.text(max_size=6), values, max_size=len(keys) + 1)


FAMILY = mapping([field for field in ModelFamily.__dataclass_fields__],
                 SCALARS | st.sampled_from(STRUCTURES) | st.lists(SCALARS, max_size=3) | mapping(list(KINDS)))
FAULT = (mapping(["roots", "at", "duration", "kind", "size", "units", "sli", "detectable"])
         | st.fixed_dictionaries({"random": mapping(["count", "seed", "roots_rate", "starts", "durations", "kinds",
                                                     "trial_steps", "steps"])}))
MODEL = mapping(["files", "family", "seeds", "faults", "label"],
                SCALARS | st.lists(st.sampled_from(["alarms.yaml", "*.yaml", "/dev/zero", "fifo.yaml", "missing.yaml",
                                                    "../alarms.yaml"]), max_size=3)
                | FAMILY | mapping(["start", "count"]) | st.lists(FAULT, max_size=2))
METHOD = mapping(["name", "entry", "kind", "params", "timeout", "memory"],
                 SCALARS | st.sampled_from(["lagged-correlation", "pcmciplus", "baseline-ranker", "os:getcwd"])
                 | mapping(["tau_max", "alpha", "depth"]))
PLAN = st.fixed_dictionaries({"models": st.lists(MODEL, max_size=2), "methods": st.lists(METHOD, max_size=2)},
                             optional={"data": mapping(["steps", "replicates"]),
                                       "scoring": mapping(["convention", "alpha"]), "extra": VALUES})


@st.composite
def mutated(draw: st.DrawFn, data: bytes) -> bytes:
    """The bytes, now and then with a line written twice, bytes put in, or the end cut off."""
    lines = data.splitlines(keepends=True)
    if lines and draw(st.booleans()):
        index = draw(st.integers(0, len(lines) - 1))
        lines.insert(index, lines[index])
    data = b"".join(lines)
    if draw(st.booleans()):
        at = draw(st.integers(0, len(data)))
        data = data[:at] + draw(st.binary(max_size=8)) + data[at:]
    if draw(st.integers(0, 4)) == 0:
        data = data[: draw(st.integers(0, len(data)))]
    return data


def yaml_bytes(value: object) -> bytes:
    out = io.StringIO()
    YAML(typ="safe").dump(value, out)
    return out.getvalue().encode("utf-8")


def one_line(message: str, path: pathlib.Path) -> None:
    assert "\n" not in message and message.startswith(str(path)) and len(message) < 2000, message


def check_plan(folder: pathlib.Path) -> None:
    path = folder / "plan.yaml"

    @SETTINGS
    @given(st.data())
    def holds(data: st.DataObject) -> None:
        path.write_bytes(data.draw(mutated(yaml_bytes(data.draw(PLAN)))))
        try:
            assert isinstance(plan.read_plan(path), plan.Plan)
        except plan.PlanError as error:
            one_line(str(error), path)

    holds()


def check_family(folder: pathlib.Path) -> None:
    path = folder / "family.yaml"

    @SETTINGS
    @given(st.data())
    def holds(data: st.DataObject) -> None:
        path.write_bytes(data.draw(mutated(yaml_bytes(data.draw(FAMILY)))))
        try:
            assert isinstance(read_family(path), ModelFamily)
        except ConfigError as error:
            one_line(str(error), path)

    holds()


LINK = mapping(["parent", "child", "lag", "mark", "score"],
               SCALARS | st.sampled_from(NODES) | st.integers(-1, 3) | st.sampled_from(["-->", "o-o", "x-x"]))
ESTIMATE_JSON = (st.fixed_dictionaries({"edges": st.lists(LINK, max_size=4)},
                                       optional={"nodes": st.lists(st.sampled_from(NODES) | SCALARS, max_size=4),
                                                 "tau_max": SCALARS | st.integers(-1, 4)})
                 | VALUES)
CELLS = st.sampled_from(["", "a", "b", "c", "0", "1", "0.5", "nan", "1e400", "x"]) | st.text(max_size=5)
ROWS = st.lists(st.lists(CELLS, max_size=5), max_size=5)
DTYPES = st.sampled_from([np.bool_, np.uint8, np.int64, np.float64, np.dtype("<U3"), np.dtype("S3")])
ARRAYS = hnp.arrays(DTYPES, hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5))
HEADER_SHAPES = st.lists(st.integers(0, 10**12) | st.integers(), max_size=4).map(tuple)
DESCRIPTORS = st.sampled_from(["<f8", "|u1", "|b1", "<U3", "|O", ">i4", "|V8", "<c16", "[('a', '<f8')]", "nonsense"])


@st.composite
def npy_bytes(draw: st.DrawFn) -> bytes:
    """An array as np.save writes it, or one whose header announces another shape or type."""
    buffer = io.BytesIO()
    np.save(buffer, draw(ARRAYS))
    data = buffer.getvalue()
    if draw(st.booleans()):
        fields = (draw(DESCRIPTORS), draw(st.booleans()), draw(HEADER_SHAPES))
        header = "{{'descr': {!r}, 'fortran_order': {}, 'shape': {}, }}".format(*fields)
        header += " " * (-(len(header) + 11) % 64) + "\n"
        data = b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + data[128:]
    return data


@st.composite
def npz_bytes(draw: st.DrawFn) -> bytes:
    buffer = io.BytesIO()
    keys = draw(st.lists(st.sampled_from([*score.RESULT_KEYS, "sepsets", "graph.npy"]), max_size=4, unique=True))
    with zipfile.ZipFile(buffer, "w", draw(st.sampled_from([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]))) as archive:
        for key in keys:
            archive.writestr(f"{key}.npy", draw(npy_bytes()))
    return buffer.getvalue()


def csv_bytes(rows: list[list[str]]) -> bytes:
    buffer = io.StringIO()
    csv.writer(buffer).writerows(rows)
    return buffer.getvalue().encode("utf-8")


def check_estimates(folder: pathlib.Path, suffix: str) -> None:
    truth = folder / "truth.json"
    truth.write_text(json.dumps(TRUTH))
    path = folder / f"estimate.{suffix}"
    made = {"json": ESTIMATE_JSON.map(lambda value: json.dumps(value).encode()), "csv": ROWS.map(csv_bytes),
            "npy": npy_bytes(), "npz": npz_bytes()}[suffix]

    @SETTINGS
    @given(st.data())
    def holds(data: st.DataObject) -> None:
        path.write_bytes(data.draw(mutated(data.draw(made))))
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = score.main([str(truth), str(path)])
        lines = err.getvalue().splitlines()
        assert (status, len(lines)) in ((0, 0), (2, 1)), (status, lines)
        if lines:
            one_line(lines[0].removeprefix("brevanta-score: "), path)

    holds()


def main(folder: pathlib.Path, name: str) -> None:
    """Runs one property in `folder`, which holds alarms.yaml and a FIFO fifo.yaml."""
    os.chdir(folder)
    if name == "plan":
        check_plan(folder)
    elif name == "family":
        check_family(folder)
    else:
        check_estimates(folder, name)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), sys.argv[2])
