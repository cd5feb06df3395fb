"""Seeded runs of a configuration into numpy arrays: `simulate` and the `Simulation` it returns.

The runs come from brevanta's own loader and kernels, compiled into the engine module
`brevanta_tools._engine` from the same core as `brevanta`, so a configuration loads with the
module's errors and draws the module's distributions. Unlike `Ostrane.run`, a run is
seeded: the same seed and brevanta version give the same values, byte for byte, in any
process on any Linux x86_64 machine.
"""

from __future__ import annotations

import operator
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, overload

import numpy as np
import numpy.typing as npt

from brevanta_tools import _engine, seeds

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa

__all__ = ["WARM_UP_STEPS", "Config", "Seed", "Simulation", "simulate"]

WARM_UP_STEPS: int = _engine.WARM_UP_STEPS
"""The time steps of uniform picks that begin every run, before its first main step."""

# The time step is a 32-bit integer: the last main step must not pass 2**31 - 1.
MAX_STEPS = 2**31 - 1 - WARM_UP_STEPS
# The number of 32-bit words of a Mersenne Twister (MT19937) state.
STATE_WORDS = 624

Config = str | bytes | bytearray | memoryview | os.PathLike[str] | os.PathLike[bytes]
"""A configuration: a path (os.PathLike, or a str without a line break), or its YAML text
(a str with a line break, or bytes)."""

Seed = int | np.integer[Any] | np.random.SeedSequence | None
"""A seed: an int >= 0 or a numpy.random.SeedSequence; None draws one from the operating system."""


@dataclass(frozen=True, eq=False)
class Simulation:
    """One seeded run: its main time steps as a float32 array, the warm-up kept apart.

    Attributes
    ----------
    names : tuple of str
        The node names, in the order the configuration first names them: the columns.
    time_step : numpy.ndarray of int64, shape (steps,)
        The simulator's time step of each main row: WARM_UP_STEPS, WARM_UP_STEPS + 1, ...
        (read-only: the replicates of one call share it).
    values : numpy.ndarray of float32, shape (steps, nodes)
        The main time steps, drawn by the kernels: the data to analyse.
    warm_up : numpy.ndarray of float32, shape (WARM_UP_STEPS, nodes)
        The warm-up time steps before them, uniform picks from each node's sample
        domain, which the first main steps read as their lagged parents.
    seed : numpy.random.SeedSequence
        The seed of the call (drawn from the operating system when it was None).
    replicate : int
        Which of the call's replicates this run is: its stream is the child of `seed`
        with spawn key ``(*seed.spawn_key, replicate)``.
    """

    names: tuple[str, ...]
    time_step: npt.NDArray[np.int64]
    values: npt.NDArray[np.float32]
    warm_up: npt.NDArray[np.float32]
    seed: np.random.SeedSequence
    replicate: int

    def to_pandas(self) -> pd.DataFrame:
        """The main time steps as a DataFrame: one float32 column per node, in `names`
        order, indexed by `time_step` (an index named "time_step").

        Returns
        -------
        pandas.DataFrame
        """
        import pandas as pd

        index = pd.Index(self.time_step, name="time_step")
        return pd.DataFrame(self.values, index=index, columns=list(self.names), copy=False)

    def to_arrow(self) -> pa.Table:
        """The main time steps as a pyarrow Table: an int64 column "time_step", then one
        float32 column per node, in `names` order (the layout brevanta-sweep writes). No
        column is nullable: a run has no missing value.

        Returns
        -------
        pyarrow.Table
        """
        import pyarrow as pa

        columns = np.ascontiguousarray(self.values.T)
        # Required fields: a Parquet writer then stores no definition levels, a third of its time.
        schema = pa.schema([pa.field("time_step", pa.int64(), nullable=False),
                            *(pa.field(name, pa.float32(), nullable=False) for name in self.names)])
        return pa.Table.from_arrays([pa.array(self.time_step), *map(pa.array, columns)], schema=schema)


@overload
def simulate(config: Config, steps: int, *, seed: Seed = None, replicates: None = None) -> Simulation: ...
@overload
def simulate(config: Config, steps: int, *, seed: Seed = None, replicates: int) -> list[Simulation]: ...
def simulate(config: Config, steps: int, *, seed: Seed = None,
             replicates: int | None = None) -> Simulation | list[Simulation]:
    """Loads a configuration and simulates it from a seed.

    Each run lays down WARM_UP_STEPS warm-up time steps, in which every node is picked
    uniformly from its sample domain, then `steps` main time steps, in which every node
    is drawn by its kernel, parents first. `steps` counts the main rows delivered:
    brevanta.Ostrane(path).run(n) lays down the same warm-up and then n + 1 main steps,
    so `simulate(path, n + 1)` draws what a first `run(n)` draws. Two runs are
    independent; nothing carries over from one call to the next.

    Parameters
    ----------
    config : str, bytes or os.PathLike
        The configuration. An os.PathLike is a path. A str is YAML text when it holds a
        line break ("\\n" or "\\r") and a path otherwise, so a file name never passes
        for a one-line document: give a one-line document as bytes. bytes, bytearray
        and memoryview are YAML text. It loads exactly as brevanta.Ostrane loads a file
        holding the same text, with the same errors and messages.
    steps : int
        The number of main time steps, 0 to 2**31 - 7.
    seed : int, numpy.random.SeedSequence or None
        The seed: an int >= 0 or a SeedSequence. None draws entropy from the operating
        system; the result's `seed` keeps it, to run the same again. The same seed and
        brevanta version give the same values, byte for byte, on any Linux x86_64 machine.
    replicates : int or None
        None for one run, returned as a Simulation. An int >= 1 for that many
        independent runs, returned as a list in replicate order. Replicate r draws from
        its own stream, the child of `seed` with spawn key ``(*seed.spawn_key, r)`` (the
        r-th child that `SeedSequence(seed).spawn` would give), whose state words fill
        the whole Mersenne Twister state; one run (replicates=None) is replicate 0. So
        replicate r is the same whatever the number of replicates asked for.

    Returns
    -------
    Simulation or list of Simulation

    Raises
    ------
    TypeError
        When `config`, `steps`, `seed` or `replicates` has a type not listed above (the
        message names the argument).
    ValueError
        When `steps` is outside 0 to 2**31 - 7, `seed` is negative or `replicates` is
        below 1 (the message names the argument); also what the configuration raises.
    RuntimeError, ValueError, IndexError, UnicodeDecodeError
        What brevanta.Ostrane raises for the configuration, with its message.
    MemoryError
        Before anything is drawn, when the runs would not fit in the memory that the
        process can still obtain.
    KeyboardInterrupt
        At Ctrl-C, within a fraction of a second, also while the engine draws with the
        interpreter lock released (other threads run meanwhile).

    Examples
    --------
    >>> from brevanta_tools import simulate
    >>> run = simulate("examples/alarms.yaml", 1000, seed=42)
    >>> run.values.shape, run.values.dtype.name
    ((1000, 5), 'float32')
    >>> frame = run.to_pandas()
    >>> runs = simulate("examples/alarms.yaml", 1000, seed=42, replicates=3)
    >>> bool((runs[0].values == run.values).all())
    True
    """
    main_steps = _checked_steps(steps)
    runs = _checked_replicates(replicates)
    sequence = _seed_sequence(seed)
    model = _load(config)
    states = np.stack([seeds.derive(sequence, replicate).generate_state(STATE_WORDS, np.uint32)
                       for replicate in range(runs)]).astype(np.uint32, copy=False)
    tables = model.simulate(main_steps, states)  # one array per replicate
    names = tuple(model.names)
    time_step = np.arange(WARM_UP_STEPS, WARM_UP_STEPS + main_steps, dtype=np.int64)
    time_step.flags.writeable = False
    simulations = [Simulation(names, time_step, table[WARM_UP_STEPS:], table[:WARM_UP_STEPS], sequence, replicate)
                   for replicate, table in enumerate(tables)]
    return simulations[0] if replicates is None else simulations


def _load(config: Config) -> _engine.Model:
    """The engine's model of the configuration, by the rule of `simulate`."""
    if isinstance(config, str) and ("\n" in config or "\r" in config):
        return _engine.Model.from_text(config.encode("utf-8"))
    if isinstance(config, (str, os.PathLike)):
        return _engine.Model.from_path(os.fsencode(config))
    if isinstance(config, (bytes, bytearray, memoryview)):
        return _engine.Model.from_text(bytes(config))
    raise TypeError(f"config must be a path (os.PathLike, or a str without a line break) or YAML text (a str with "
                    f"a line break, or bytes), got {type(config).__name__}")


def _integer(value: object, name: str) -> int:
    """`value` as an int, for an int or numpy integer that is not a bool."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an int, got bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, got {type(value).__name__}") from None


def _checked_steps(steps: object) -> int:
    count = _integer(steps, "steps")
    if not 0 <= count <= MAX_STEPS:
        raise ValueError(f"steps must be from 0 to {MAX_STEPS} (the time step is a 32-bit integer), got {count}")
    return count


def _checked_replicates(replicates: object) -> int:
    if replicates is None:
        return 1
    count = _integer(replicates, "replicates")
    if count < 1:
        raise ValueError(f"replicates must be at least 1 (or None for one run), got {count}")
    return count


def _seed_sequence(seed: object) -> np.random.SeedSequence:
    if seed is None or isinstance(seed, np.random.SeedSequence):
        return seeds.sequence(seed)
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int >= 0, a numpy.random.SeedSequence or None, got {type(seed).__name__}")
    if seed < 0:
        raise ValueError(f"seed must be an int >= 0, a numpy.random.SeedSequence or None, got {seed}")
    return seeds.sequence(int(seed))
