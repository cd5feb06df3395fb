"""Seeds of the tools' random stages, all derived from one seed.

A tool that draws more than once (the generator's trial runs, the injector's trial run, case
calibration and case data, the bench's stages) gives each draw a stream of its own: the child of
one numpy SeedSequence with a spawn key that names the draw. The same seed gives the same
streams, so the tool's output is the same, byte for byte; and one draw can be made again alone
from the seed and its spawn key, which is what the tools record.
"""

from __future__ import annotations

import hashlib
import secrets

import numpy as np

__all__ = ["MAX_SEED", "derive", "fresh", "key_of", "record", "sequence"]

# The largest seed: tables store seeds as 64-bit integers.
MAX_SEED = 2**63 - 1


def sequence(seed: int | np.random.SeedSequence | None) -> np.random.SeedSequence:
    """The SeedSequence of a seed: an int from 0 to 2**63 - 1 or a SeedSequence itself; None
    draws entropy from the operating system."""
    if seed is None or isinstance(seed, np.random.SeedSequence):
        return np.random.SeedSequence() if seed is None else seed
    return np.random.SeedSequence(int(seed))


def derive(seed: np.random.SeedSequence, *key: int) -> np.random.SeedSequence:
    """The stream of the draw named `key` under `seed`: its child with spawn key
    ``(*seed.spawn_key, *key)``. Unlike SeedSequence.spawn, the child depends on the key
    alone, not on how many children were taken before."""
    return np.random.SeedSequence(seed.entropy, spawn_key=(*seed.spawn_key, *key), pool_size=seed.pool_size)


def fresh() -> int:
    """A seed drawn from the operating system, small enough for a plan's or a flag's seed (63 bits)."""
    return secrets.randbits(MAX_SEED.bit_length())


def key_of(name: str) -> int:
    """A spawn key's part that names a task by its output's name (64 bits of its sha256), so that
    a task's stream does not move when other tasks come or go."""
    return int.from_bytes(hashlib.sha256(name.encode("utf-8")).digest()[:8], "big")


def record(seed: np.random.SeedSequence) -> dict[str, object]:
    """What makes the stream again: ``SeedSequence(entropy, spawn_key=spawn_key)``."""
    return {"entropy": seed.entropy, "spawn_key": list(seed.spawn_key)}
