"""A data frame as CSV text, as pandas writes it, with the engine formatting the values of a
simulated table: a 10,000-node run's values are written ten times faster than pandas does."""

from __future__ import annotations

import csv
import io

from typing import TYPE_CHECKING

import numpy as np

from brevanta_tools import _engine

if TYPE_CHECKING:
    import pandas as pd


def frame_csv(frame: pd.DataFrame) -> bytes:
    """The bytes of ``frame.reset_index().to_csv(index=False)``: the index, then the columns.

    Examples
    --------
    >>> import pandas as pd
    >>> frame = pd.DataFrame({"a": [1.0, float("nan")], "b": [0.1, 2e-5]}, dtype="float32",
    ...                      index=pd.Index([6, 7], name="time"))
    >>> frame_csv(frame).decode()
    'time,a,b\\n6,1.0,0.1\\n7,,2e-05\\n'
    """
    import pandas as pd  # the caller's frame has loaded it: importing this module stays light

    simulated = pd.api.types.is_integer_dtype(frame.index.dtype) and all(
        dtype == np.float32 for dtype in frame.dtypes)
    if not simulated:
        return frame.reset_index().to_csv(index=False).encode("utf-8")
    header = io.StringIO()
    # pandas writes through the csv module: a name is quoted exactly as it quotes it.
    csv.writer(header, lineterminator="\n").writerow([frame.index.name or "index", *frame.columns])
    return header.getvalue().encode("utf-8") + _engine.csv_rows(frame.index.to_numpy(np.int64),
                                                                 frame.to_numpy(np.float32))
