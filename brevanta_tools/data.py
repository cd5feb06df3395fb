"""A run's history as a table: main rows only, a time-step column, float32 values in the file's order."""

from __future__ import annotations

from operator import itemgetter

import numpy as np
import pyarrow as pa
from ruamel.yaml import YAML

WARM_UP = 6  # time steps that each run() call lays down before its main steps


def node_order(text: str | bytes) -> list[str]:
    """The configuration's node names in file order, as written (the module reads every key as text)."""
    root = YAML(typ="safe", pure=True).compose(text)
    names = [key.value for key, _ in root.value] if root is not None and root.id == "mapping" else []
    return list(dict.fromkeys(names))


def history_table(history: list[dict[str, float]], names: list[str]) -> pa.Table:
    """The main rows of one run(steps) call: an int64 time_step (the simulator's step), then one
    float32 column per name."""
    main = history[WARM_UP:]
    columns = {"time_step": pa.array(np.arange(WARM_UP, len(history), dtype=np.int64))}
    for name in names:
        # Values are 32-bit floats widened to double: narrowing them back is exact.
        columns[name] = pa.array(np.fromiter(map(itemgetter(name), main), dtype=np.float32, count=len(main)))
    return pa.table(columns)
