"""The JSON Schemas of the package's YAML files: each loaded once, a document validated against
it, and each way a document breaks it told in one wording, at the line of the key or value that
breaks it.

The readers (brevanta_tools.model.check for configurations, brevanta_tools.bench.plan for plans,
brevanta_tools.cases.generate for family files) name the place in their own terms (`node 'a':
kernel`, `models.0.seeds`) and may word a failure of their own schema better; everything else
reads alike: ``unknown key 'nosie' (did you mean 'noise'?)``, ``expected integer, found string
'ten'``.
"""

from __future__ import annotations

import difflib
import functools
import json
import pathlib
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ruamel.yaml.nodes import Node

from brevanta_tools.cli import shown
from brevanta_tools.model.config import entries, items, line_of, text_of

if TYPE_CHECKING:
    from jsonschema import Draft202012Validator, ValidationError

__all__ = ["CONFIGURATION", "FAMILY", "Finding", "PLAN", "Path", "dotted", "errors", "findings", "first_error", "kind",
           "load", "locate", "path", "report", "unknown_key", "validator"]

CONFIGURATION = "brevanta.schema.json"
PLAN = "brevanta-plan.schema.json"
FAMILY = "brevanta-family.schema.json"
PACKAGE = pathlib.Path(__file__).resolve().parent.parent

Path = tuple[str | int, ...]  # keys and indices from the document's root


def path(name: str) -> pathlib.Path:
    """Where a schema file is: in the package's folder in an installed wheel, under schema/ in the source tree."""
    places = (PACKAGE / name, PACKAGE.parent / "schema" / name)
    return next((place for place in places if place.is_file()), places[-1])


@functools.cache
def load(name: str) -> dict[str, Any]:
    """A schema (JSON Schema draft 2020-12) by its file name, e.g. `PLAN`."""
    loaded: dict[str, Any] = json.loads(path(name).read_text(encoding="utf-8"))
    return loaded


@functools.cache
def validator(name: str) -> Draft202012Validator:
    """The validator of a schema, made once."""
    # jsonschema takes a tenth of a second to import: only a reader that validates pays for it.
    from jsonschema import Draft202012Validator

    return Draft202012Validator(load(name))


@functools.cache
def _named_keys(name: str) -> tuple[str, ...]:
    """Every key a schema names anywhere, for suggestions where a mapping names none of its own."""
    keys: set[str] = set()

    def walk(part: object) -> None:
        if isinstance(part, dict):
            keys.update(part.get("properties", {}))
            for value in part.values():
                walk(value)
        elif isinstance(part, list):
            for value in part:
                walk(value)

    walk(load(name))
    return tuple(sorted(keys))


def unknown_key(key: str, allowed: Sequence[str], suggestions: Sequence[str] = ()) -> str:
    """The one wording of a key that its mapping does not take: the closest allowed key when
    one is close (or of `suggestions` when nothing is allowed), else the keys allowed."""
    close = difflib.get_close_matches(key, list(allowed) or list(suggestions), n=1)
    if close:
        return f"unknown key {key!r} (did you mean {close[0]!r}?)"
    return f"unknown key {key!r}" + (f"; allowed: {', '.join(allowed)}" if allowed else "")


def kind(value: object) -> str:
    """A value as a type error shows what it found: `string 'ten'`, `number 3`, `a mapping`."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return f"boolean {str(value).lower()}"
    if isinstance(value, (int, float)):
        return f"number {shown(value)}"
    if isinstance(value, str):
        return f"string {shown(value)}"
    return "a mapping" if isinstance(value, dict) else "a sequence"


@dataclass(frozen=True)
class Finding:
    """One way a document breaks its schema: `place` is the path the message is about (a
    mapping, for an unknown key), `key` the key written there that is at fault, if any."""

    place: Path
    message: str
    key: str | None = None

    @property
    def at(self) -> Path:
        """The path whose line shows the finding: the key at fault, or the place."""
        return self.place if self.key is None else (*self.place, self.key)


# A reader's own wording of a failure of its schema; None leaves the common one.
Special = Callable[["ValidationError"], str | None]


def findings(name: str, error: ValidationError, special: Special | None = None) -> list[Finding]:
    """What one validation error of schema `name` says, in the common wording: one finding for
    each unknown key of a mapping, one for anything else."""
    place: Path = tuple(error.absolute_path)
    if error.validator in ("additionalProperties", "unevaluatedProperties") and isinstance(error.instance, dict):
        allowed = list(error.schema.get("properties", {})) if isinstance(error.schema, dict) else []
        return [Finding(place, unknown_key(str(key), allowed, _named_keys(name)), str(key))
                for key in error.instance if key not in allowed]
    own = special(error) if special else None
    if "propertyNames" in error.relative_schema_path:
        # The key itself breaks the rule: its line shows it.
        return [Finding(place, own or f"key {shown(error.instance)}: {_message(error)}", str(error.instance))]
    if own is not None:
        return [Finding(place, own)]
    if error.validator == "type":
        named = error.validator_value if isinstance(error.validator_value, list) else [error.validator_value]
        return [Finding(place, f"expected {' or '.join(map(str, named))}, found {kind(error.instance)}")]
    return [Finding(place, _message(error))]


def _message(error: ValidationError) -> str:
    return error.message.replace(repr(error.instance), shown(error.instance))


def errors(name: str, data: object) -> list[ValidationError]:
    """Every error of `data` under schema `name`, in the order of their paths."""
    return sorted(validator(name).iter_errors(data), key=lambda error: list(map(str, error.absolute_path)))


def first_error(name: str, data: object) -> ValidationError | None:
    """The error a reader that stops at one reports: the most telling (jsonschema's best match),
    the first by path among equals; None when `data` is valid."""
    from jsonschema.exceptions import best_match

    found = errors(name, data)
    return best_match(found) if found else None


def locate(node: Node, keys: Iterable[str | int], shown_node: Node | None = None) -> Node:
    """The node that shows where a path of keys is written, from `node` (whose own line is
    `shown_node`'s, if given): the last key or element found on the way."""
    shown_at = shown_node or node
    for key in keys:
        if isinstance(key, int):
            elements = items(node)
            if not 0 <= key < len(elements):
                break
            node = shown_at = elements[key]
        else:
            entry = next((entry for entry in entries(node) if text_of(entry.key) == key), None)
            if entry is None:
                break
            node, shown_at = entry.value, entry.key
    return shown_at


def dotted(place: Path) -> str:
    """`models.0.seeds` for the path ("models", 0, "seeds"); empty at the root."""
    return ".".join(map(str, place))


def report(finding: Finding, root: Node | None, where: Callable[[Path], str] = dotted) -> tuple[int, str]:
    """A finding's line in the document `root` and its message, led by its place in the
    reader's terms (`where`)."""
    line = line_of(locate(root, finding.at)) if root is not None else 1
    place = where(finding.place)
    return line, f"{place}: {finding.message}" if place else finding.message
