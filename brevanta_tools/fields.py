"""Errors of the typed API, which name the fields and parameters at fault, and the command line's
wording of the same errors, which names the flags that set them.

A message names a field through `named(field)`: the error's text reads the field's name
(``nodes 0 is out of range: it must be in [1, 1,000,000]``), its `flagged()` text the flag
(``--nodes 0 is out of range: …``), so that one check serves the API, the plan's keys and the
command line.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping
from typing import ClassVar

__all__ = ["FieldError", "flag", "named"]

# The unit separator: a value quoted in a message is a repr, which escapes it.
MARK = "\x1f"
NAMED = re.compile(f"{MARK}([A-Za-z_][A-Za-z0-9_]*){MARK}")


def named(field: str) -> str:
    """A field or parameter as a FieldError's message names it."""
    return f"{MARK}{field}{MARK}"


def flag(field: str) -> str:
    """The flag that sets a field on the command line, by the tools' convention: `--max-lag` for `max_lag`."""
    return "--" + field.replace("_", "-")


class FieldError(ValueError):
    """A value the API refuses: the message names the fields at fault and what they allow, and
    `field` the first (`field` given, or the first the message names; "" for none). A subclass
    maps fields to flags that break the convention in FLAGS."""

    FLAGS: ClassVar[Mapping[str, str]] = {}

    def __init__(self, message: str, field: str | None = None) -> None:
        super().__init__(NAMED.sub(r"\1", message))
        self.field = field if field is not None else next(iter(NAMED.findall(message)), "")
        self.template = message

    def flagged(self) -> str:
        """The message as the command line says it, each field named by its flag."""
        return NAMED.sub(lambda match: self.FLAGS.get(match[1], flag(match[1])), self.template)

    def __reduce__(self) -> tuple[Rebuild, tuple[type[FieldError], str, str]]:
        # Errors cross processes (the bench's workers) as pickles, whatever a subclass's own arguments.
        return _rebuilt, (type(self), self.template, self.field)


Rebuild = Callable[[type[FieldError], str, str], FieldError]


def _rebuilt(kind: type[FieldError], message: str, field: str) -> FieldError:
    error = kind.__new__(kind)
    FieldError.__init__(error, message, field)
    return error
