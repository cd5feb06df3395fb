"""The seeded engine under brevanta_tools.simulate: brevanta's loader and kernels, drawn from seeds into numpy arrays"""

import numpy as np
import numpy.typing as npt

WARM_UP_STEPS: int
# What the loads check before they parse: this many bytes per byte of YAML, looked at only
# from UNCHECKED_BYTES on.
PARSE_BYTES_PER_BYTE: float
UNCHECKED_BYTES: int

def available_memory() -> int | None:
    """The bytes this process can still obtain (MemAvailable, the memory cgroups' headroom, RLIMIT_AS and
    RLIMIT_DATA), or None when none of them can be read."""

class Model:
    """A configuration loaded as brevanta.Ostrane loads it, to simulate from seeds."""

    @staticmethod
    def from_path(path: str | bytes) -> Model:
        """Loads the configuration file at `path` (str or bytes), with Ostrane(path)'s errors."""

    @staticmethod
    def from_text(text: bytes) -> Model:
        """Loads a configuration from its YAML text, with the errors of a file holding it."""

    @property
    def names(self) -> list[str]:
        """The node names, in the order the file first names them."""

    def simulate(self, steps: int, states: npt.NDArray[np.uint32]) -> list[npt.NDArray[np.float32]]:
        """One run per row of `states` (uint32, replicates x 624: Mersenne Twister states), each of
        WARM_UP_STEPS + steps time steps: a float32 array time steps x nodes per replicate."""

def csv_rows(labels: npt.NDArray[np.int64], values: npt.NDArray[np.float32]) -> bytes:
    """The rows of a float32 table as CSV lines: each row's int64 label, then its values as pandas writes
    float32 values (numpy's str of each), an empty field for NaN; each line ends with a newline."""
