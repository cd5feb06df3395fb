"""A run's history as a table: main rows only, a time-step column, float32 values in the file's order."""

from __future__ import annotations

from operator import itemgetter

import numpy as np
import pyarrow as pa

from brevanta_tools.config import compose, node_sections

WARM_UP = 6  # time steps that each run() call lays down before its main steps


def node_order(text: str) -> list[str]:
    """The configuration's node names in file order, each once, as the module's loader reads them."""
    return list(dict.fromkeys(section.name for section in node_sections(compose(text))))


def history_table(history: list[dict[str, float]], names: list[str]) -> pa.Table:
    """The main rows of one run(steps) call: an int64 time_step (the simulator's step), then one
    float32 column per name."""
    main = history[WARM_UP:]
    columns = {"time_step": pa.array(np.arange(WARM_UP, len(history), dtype=np.int64))}
    for name in names:
        # Values are 32-bit floats widened to double: narrowing them back is exact.
        columns[name] = pa.array(np.fromiter(map(itemgetter(name), main), dtype=np.float32, count=len(main)))
    return pa.table(columns)
