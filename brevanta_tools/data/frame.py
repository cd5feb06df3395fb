"""A run's main rows as the tools show them: a time-step column, float32 values in the file's
order, the injector's clock left out; and the keys of a run file's metadata."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ruamel.yaml import YAML

from brevanta_tools.model.clock import CLOCK_NAME, clock_names
from brevanta_tools.model.config import node_sections
from brevanta_tools import simulation

if TYPE_CHECKING:
    import pyarrow as pa

# A run file's metadata: the configuration's text, name and replicate, the run's seed and the
# axes of realistic data with their streams. Readers of run files (the exports) need only these,
# not the sweep that writes them.
CONFIG_KEY = b"brevanta.config"
NAME_KEY = b"brevanta.configuration_name"
REPLICATE_KEY = b"brevanta.replicate"
SEED_KEY = b"brevanta.seed"
AXES_KEY = b"brevanta.axes"


def hidden_names(names: tuple[str, ...], text: str | bytes) -> list[str]:
    """The simulated names that the tools leave out of tables: the injector's clock
    (brevanta_tools.model.clock), or nothing. The text is read only when a node bears the clock's name."""
    if CLOCK_NAME not in names:
        return []
    # The safe composer runs in C (ruamel.yaml.clib): a fifth of the round-trip one's time.
    return sorted(clock_names(node_sections(YAML(typ="safe").compose(text))))


def run_table(run: simulation.Simulation, text: str | bytes) -> pa.Table:
    """The run's main rows: an int64 time_step (the simulator's step), then one float32 column
    per node of the configuration `text`, in file order, the injector's clock left out.
    ValueError for a node named time_step, which would take the steps' column."""
    if "time_step" in run.names:
        raise ValueError("node 'time_step' clashes with the column 'time_step' that the table writes beside the "
                         "nodes; rename that node")
    return run.to_arrow().drop_columns(hidden_names(run.names, text))
