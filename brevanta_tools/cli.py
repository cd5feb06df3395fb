"""What every command of the tools does alike: its exit statuses, one line per error and no
traceback, one wording for a file it cannot read, the argparse types that several commands take,
and `run`, the one way a command's `main` runs its body. Ctrl-C ends with the shell's status 130,
and a value quoted in a message stays short."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence

from brevanta_tools.fields import FieldError
from brevanta_tools.seeds import MAX_SEED

__all__ = [
    "DONE", "FAILED", "INTERRUPTED", "REFUSED", "Refusal", "Usage", "cannot_read", "describe", "report", "run", "seed",
    "shown", "whole_number", "worded",
]

# The exit statuses, which each command's epilog details.
DONE = 0  # it did what was asked
FAILED = 1  # the input was good but the work did not all succeed: problems found, a run or an output failed
REFUSED = 2  # bad input or wrong usage (argparse's status too): an unreadable or invalid file, a flag out of range
INTERRUPTED = 130  # the shell's status for a command ended by SIGINT
SHOWN_CHARACTERS = 40  # of a value quoted in a message


class Refusal(Exception):
    """Ends a command with one line on standard error and a status.

    Parameters
    ----------
    message
        The line, after the command's name unless `located`.
    status
        The exit status (default `REFUSED`).
    located
        The message starts with `FILE:LINE:`, as a compiler's does, and is printed as it is.
    """

    def __init__(self, message: object, status: int = REFUSED, *, located: bool = False) -> None:
        super().__init__(worded(message))
        self.status = status
        self.located = located


class Usage(Exception):
    """Wrong usage that only the arguments together show: argparse's usage and this message, status 2."""


def shown(value: object) -> str:
    """A value as a message quotes it (its repr), shortened when long: an integer of millions
    with thousands separators, one of many digits in scientific notation, anything else cut to
    its first characters.

    Parameters
    ----------
    value
        What the user gave.

    Returns
    -------
    str
        At most about `SHOWN_CHARACTERS` characters.
    """
    if isinstance(value, int) and not isinstance(value, bool):
        if abs(value) < 10**15:
            return f"{value:,}" if abs(value) >= 10**6 else str(value)
        digits = str(abs(value))
        return f"{'-' if value < 0 else ''}{digits[0]}.{digits[1:3]}e+{len(digits) - 1}"
    text = repr(value)
    return text if len(text) <= SHOWN_CHARACTERS else text[: SHOWN_CHARACTERS - 3] + "..."


def whole_number(low: int, high: int) -> Callable[[str], int]:
    """An argparse type: a whole number from `low` to `high`, refused otherwise before any work.

    Parameters
    ----------
    low, high
        The range, both included.
    """
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{shown(text)} is not a whole number") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be at least {low:,} and at most {high:,}, not {shown(value)}")
        return value

    return parse


_seed = whole_number(0, MAX_SEED)


def seed(text: str) -> int:
    """An argparse type: a seed, a whole number from 0 to 2**63 - 1, refused otherwise before any work."""
    return _seed(text)


def _reason(error: BaseException) -> str:
    strerror = error.strerror if isinstance(error, OSError) else None
    return strerror or str(error) or type(error).__name__


def describe(error: OSError, action: str | None = None, name: object = None) -> str:
    """One line for an OS error: `FILE: cannot ACTION: reason` (`FILE: reason` without an action).

    Parameters
    ----------
    error
        The error; its filename names the file unless `name` is given.
    action
        What could not be done, such as "write"; a file that cannot be read is `cannot_read`'s.
    name
        The file as the user named it.
    """
    name = error.filename if name is None else name
    head = "" if name is None else f"{name}: "
    return f"{head}cannot {action}: {_reason(error)}" if action else f"{head}{_reason(error)}"


def cannot_read(name: object, reason: BaseException | str) -> str:
    """The one wording of a file that cannot be read: `NAME: cannot read: REASON`.

    Parameters
    ----------
    name
        The file as the user named it.
    reason
        Why: an error (an OS error's own words) or text.
    """
    return f"{name}: cannot read: {reason if isinstance(reason, str) else _reason(reason)}"


def worded(message: object) -> str:
    """A message in the command line's words: an API error that names fields names their flags.

    Parameters
    ----------
    message
        Text, or an error; a `FieldError` is worded by `FieldError.flagged`.
    """
    return message.flagged() if isinstance(message, FieldError) else str(message)


def report(prog: str, message: object) -> None:
    """Prints one line of error on standard error: `PROG: MESSAGE`.

    Parameters
    ----------
    prog
        The command's name.
    message
        What went wrong; its file, node and key named.
    """
    print(f"{prog}: {worded(message)}", file=sys.stderr)


def run(parser: argparse.ArgumentParser, argv: Sequence[str] | None, body: Callable[[argparse.Namespace], int], *,
        refused: tuple[type[Exception], ...] = (), os_error_status: int = REFUSED) -> int:
    """Parses a command's arguments and runs its body; what the body does not handle ends it
    with one line on standard error.

    Parameters
    ----------
    parser
        The command's parser; its prog starts each line.
    argv
        The arguments (default: the command line).
    body
        The command over its arguments; returns its exit status. It raises `Refusal` to end
        with a line and a status, and `Usage` for wrong usage.
    refused
        The typed API's errors that end the command with status `REFUSED`, their message after
        the command's name.
    os_error_status
        The status of an OS error that the body left unhandled, as the command documents it.

    Returns
    -------
    int
        The body's status; `INTERRUPTED` after Ctrl-C; `FAILED` when memory ran out.
    """
    args = parser.parse_args(argv)
    prog = parser.prog
    try:
        return body(args)
    except Usage as error:
        parser.error(str(error))
    except Refusal as error:
        if error.located:
            print(error, file=sys.stderr)
        else:
            report(prog, error)
        return error.status
    except refused as error:
        report(prog, error)
        return REFUSED
    except KeyboardInterrupt:
        report(prog, "interrupted")
        return INTERRUPTED
    except MemoryError as error:
        report(prog, "not enough memory" + (f": {error}" if str(error) else ""))
        return FAILED
    except OSError as error:
        report(prog, describe(error))
        return os_error_status
