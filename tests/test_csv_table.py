"""A frame's CSV text: the engine writes the bytes pandas writes."""

import numpy as np
import pandas as pd
import pytest

from brevanta_tools.data.csv_table import frame_csv

FLOAT32_EDGES = np.array([
    0.0, -0.0, 3.0, -7.0, 0.1, 0.3, 1e-5, 9.99e-5, 1e-4, 0.000100000005, 999999.94, 1e6, 1e7, 16777217.0, 1e15,
    1e16, 3.4e38, -3.4e38, 1e-45, 1.5e-7, np.nan, np.inf, -np.inf,
    np.nextafter(np.float32(1e6), np.float32(0)), np.nextafter(np.float32(1e-4), np.float32(0)),
    np.nextafter(np.float32(1e-4), np.float32(1)),
], dtype=np.float32)


def _pandas(frame: pd.DataFrame) -> bytes:
    return frame.reset_index().to_csv(index=False).encode("utf-8")


def _random_float32(count: int) -> np.ndarray:
    # Every bit pattern alike: subnormals, NaNs with payloads and both infinities included.
    rng = np.random.default_rng(25)
    return rng.integers(0, 2**32, size=count, dtype=np.uint64).astype(np.uint32).view(np.float32)


@pytest.mark.parametrize("values", [
    FLOAT32_EDGES,
    _random_float32(200_000),
    np.random.default_rng(1).normal(scale=50, size=200_000).astype(np.float32),
    np.arange(-500, 500, dtype=np.float32),
], ids=["edges", "bit-patterns", "normal", "counts"])
def test_values_are_written_as_pandas_writes_them(values):
    frame = pd.DataFrame(values.reshape(-1, 2), columns=["x0", "x1"],
                         index=pd.RangeIndex(6, 6 + len(values) // 2, name="time"))
    assert frame_csv(frame) == _pandas(frame)


@pytest.mark.parametrize("frame", [
    # Names that the csv module quotes.
    pd.DataFrame({"a,b": [1.0], 'q"x': [2.0], "line\nbreak": [3.0], "ü": [4.0]}, dtype=np.float32,
                 index=pd.Index([6], name="time")),
    pd.DataFrame(index=pd.RangeIndex(0, 3, name="time")),  # no column left after hiding
    pd.DataFrame({"a": [1.0, 2.0]}, dtype=np.float32),  # an index without a name
    pd.DataFrame({"a": [0.1, 2.0]}, index=pd.Index([6, 7], name="time")),  # float64: pandas itself
    pd.DataFrame({"a": [0.1], "b": [1]}, index=pd.Index([6], name="time")).astype({"a": np.float32}),
], ids=["quoted-names", "no-columns", "unnamed-index", "float64", "mixed"])
def test_any_frame_is_written_as_pandas_writes_it(frame):
    assert frame_csv(frame) == _pandas(frame)
