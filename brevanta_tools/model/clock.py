"""The step counter that brevanta-inject adds to a model, and how the tools recognise it.

The clock is a linear node named `brevanta_clock` whose only term is 1 plus its own value
one step earlier, with the sample domain [0]: the warm-up gives it 0, so in the main steps of
a run() call it counts 1, 2, 3, ... (time step t of a first call holds t - 5). Faults are
terms of other nodes gated by indicators on it.

A node is the clock only when both hold: its name is `brevanta_clock`, and its section is
exactly the section below (same keys, same values, nothing else). A user node of that name
with any other section stays a user node; the injector refuses models that hold one. Every
tool leaves the clock out of what it shows of a model: the data tables, the true graph, the
checker's findings.
"""

import re
from collections.abc import Iterable, Mapping

from ruamel.yaml.nodes import Node

from brevanta_tools.model.config import NodeSection, to_data

__all__ = ["CLOCK_LIMIT", "CLOCK_NAME", "clock_names", "clock_section", "is_clock", "is_same_step", "same_step_key"]

CLOCK_NAME = "brevanta_clock"
# A 32-bit float counts every whole number exactly up to 2^24; the clock stops there.
CLOCK_LIMIT = 2**24
# The ways of writing lag 0 that the loader reads as 0.
_SAME_STEP = re.compile(r"[-+]?(0[xX])?0+[ \t]*")


def is_same_step(lag: object) -> bool:
    """Whether a dependency row's or a term's lag key is one of the ways of writing 0."""
    return _SAME_STEP.fullmatch(str(lag)) is not None


def same_step_key(row: Mapping[object, object]) -> object:
    """The key under which a node reading the clock lists it in its dependency row: the row's
    lag-0 key (the last one written counts, as the loader reads it), else 0."""
    same_step = [key for key in row if is_same_step(key)]
    return same_step[-1] if same_step else 0


def clock_section() -> dict[str, object]:
    """The clock's node section as plain data, as the injector writes it."""
    return {
        "kernel": {
            "type": "linear",
            "sample_domain": [0],
            "lower_bound": 0,
            "upper_bound": CLOCK_LIMIT,
            "terms": [{"intercept": 1, "value": 1, "variables": {1: [CLOCK_NAME]}}],
        },
        "dependencies": {1: [CLOCK_NAME]},
    }


def _keyed_as_text(value: object) -> object:
    """The data with every mapping key as text, as a composed file gives it."""
    if isinstance(value, dict):
        return {str(key): _keyed_as_text(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_keyed_as_text(item) for item in value]
    return value


_EXPECTED = _keyed_as_text(clock_section())
# The section is small: a larger alias expansion cannot be the clock.
_SIZE_LIMIT = 64


def is_clock(name: str, section: Node | None) -> bool:
    """Whether a node section of a composed configuration is the injector's clock."""
    if name != CLOCK_NAME or section is None:
        return False
    try:
        return _same(to_data(section, _SIZE_LIMIT), _EXPECTED)
    except ValueError:
        return False


def _same(found: object, expected: object) -> bool:
    # Exact types: 1 and 1.0 are the same number, but true is no 1.
    if isinstance(expected, dict):
        return isinstance(found, dict) and found.keys() == expected.keys() and all(
            _same(found[key], expected[key]) for key in expected)
    if isinstance(expected, list):
        return isinstance(found, list) and len(found) == len(expected) and all(
            _same(item, want) for item, want in zip(found, expected))
    if isinstance(expected, (int, float)):
        return isinstance(found, (int, float)) and not isinstance(found, bool) and found == expected
    return found == expected


def clock_names(sections: Iterable[NodeSection]) -> set[str]:
    """The names whose every section is the clock (a set of at most one name)."""
    sections = list(sections)
    named = [section for section in sections if section.name == CLOCK_NAME]
    return {CLOCK_NAME} if named and all(is_clock(section.name, section.section) for section in named) else set()
