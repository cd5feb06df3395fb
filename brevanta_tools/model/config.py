"""Reading a brevanta configuration as the module's loader reads it, with line numbers.

The file is composed with ruamel.yaml (YAML 1.2) into its node tree, which keeps every
scalar's text, every repeated key and every position. The helpers below read that tree the
way the loader does: a name is a scalar's text (a null reads as "null", so `no` and `on`
stay names), a lag is the integer the loader's conversion makes of a key, and of a key
written twice in one mapping the first is the one looked up.
"""

import contextlib
import errno
import functools
import gc
import os
import re
import stat
import sys
import warnings
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any, NamedTuple

from ruamel.yaml import YAML
from ruamel.yaml.error import MarkedYAMLError, ReusedAnchorWarning, StreamMark, YAMLError
from ruamel.yaml.events import (
    AliasEvent, DocumentStartEvent, MappingEndEvent, MappingStartEvent, ScalarEvent, SequenceEndEvent,
    SequenceStartEvent,
)
from ruamel.yaml.nodes import CollectionNode, MappingNode, Node, ScalarNode, SequenceNode
from ruamel.yaml.resolver import VersionedResolver
from ruamel.yaml.tag import Tag

from brevanta_tools import _engine
# The one memory check: the engine's, as the loader counts (MemAvailable, the memory cgroups
# found through /proc/self/mountinfo, RLIMIT_AS and RLIMIT_DATA).
from brevanta_tools._engine import available_memory

__all__ = [
    "COMPOSE_BYTES_PER_FILE_BYTE", "DUPLICATE_KEY", "JSON_BYTES_PER_FILE_BYTE", "ConfigError", "Entry", "NodeSection",
    "TooLarge", "approximate_size", "available_memory", "collector_paused", "compose", "constructed", "decode",
    "entries", "expansion_limit", "get", "is_null", "items", "line_of", "loader_int", "node_sections", "proc_bytes",
    "read_input", "read_text", "size_budget", "text_of", "to_data",
]

NULL_TAG = "tag:yaml.org,2002:null"
DEFAULT_SCALAR_TAG = "tag:yaml.org,2002:str"
DEFAULT_SEQUENCE_TAG = "tag:yaml.org,2002:seq"
DEFAULT_MAPPING_TAG = "tag:yaml.org,2002:map"
DEFAULT_VERSION = (1, 2)
# Deeper documents are refused as unreadable: every walk of the tree stays far from
# Python's recursion limit.
MAX_DEPTH = 400
NESTED_TOO_DEEPLY = "the document is nested too deeply to read"
DUPLICATE_KEY = "a key is written twice in one mapping; write it once"
LINE_BREAKS = ("\n", "\r", "\x85", "\u2028", "\u2029")
# Scalars of these tags become numbers, booleans and nulls in data; any other tag keeps its text.
CONSTRUCTED_TAGS = {NULL_TAG, "tag:yaml.org,2002:bool", "tag:yaml.org,2002:int", "tag:yaml.org,2002:float"}

# The loader refuses a document that expands through aliases to more nodes than this
# base plus this many per byte of the file; reading stops at the same size.
EXPANDED_NODES_BASE = 1_000_000

# The loader's memory budget: parsing takes about this many bytes per byte of YAML, and
# it looks at the memory available only for a parse that needs at least UNCHECKED_BYTES.
PARSE_BYTES_PER_FILE_BYTE = int(_engine.PARSE_BYTES_PER_BYTE)
# What composing a document here takes per byte of YAML (ruamel.yaml's nodes are Python
# objects): the budget of the tools' own YAML files, plans and families.
COMPOSE_BYTES_PER_FILE_BYTE = 200
# What parsing JSON into Python objects takes per byte of the text.
JSON_BYTES_PER_FILE_BYTE = 20
UNCHECKED_BYTES: int = _engine.UNCHECKED_BYTES
READ_CHUNK = 1 << 20
EXPANDED_NODES_PER_BYTE = 16

# What the loader's integer conversion accepts: an optional sign, then decimal digits,
# octal digits after a leading 0, or hexadecimal digits after 0x; trailing blanks pass.
_LOADER_INT = re.compile(r"([-+]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)[ \t\r\n\f\v]*")

_constructor = YAML(typ="safe").constructor


class ConfigError(ValueError):
    """A configuration that cannot be read at all; `line` (from 1) shows where."""

    def __init__(self, line: int, message: str, source: str = "<config>") -> None:
        super().__init__(f"{source}:{line}: {message}")
        self.line = line
        self.message = message


class Entry(NamedTuple):
    """One key and its value in a mapping of the file."""

    key: Node
    value: Node


@dataclass(frozen=True)
class NodeSection:
    """One root entry: a node's name, where the name is written, and its section."""

    name: str
    key: Node
    section: Node


class TooLarge(OSError):
    """A file the loader would refuse for its size, refused here before it is read."""


def proc_bytes(path: str, key: str) -> int | None:
    """The value of the `key` line of a /proc file, given there in kB, in bytes."""
    try:
        with open(path) as file:
            for line in file:
                if line.startswith(key):
                    return int(line[len(key):].split()[0]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def approximate_size(size: float) -> str:
    """"about 21 GiB": a size in the largest fitting binary unit, as the loader words it (and
    "about 1.5e+20 TiB" for a size past the loader's units, as a hostile input may ask)."""
    units = ("bytes", "KiB", "MiB", "GiB", "TiB")
    unit = 0
    while size >= 1024 and unit + 1 < len(units):
        size /= 1024
        unit += 1
    if size >= 1_000_000:
        return f"about {float(size):.2g} {units[unit]}"
    return f"about {size:.1f} {units[unit]}" if size < 10 and unit > 0 else f"about {size:.0f} {units[unit]}"


def size_budget(available: int | None, cost: int = PARSE_BYTES_PER_FILE_BYTE) -> int:
    """The largest file that a reader taking `cost` bytes of memory per byte of the file reads
    with `available` bytes of memory: it reads without a look whatever needs less than a floor,
    and else what fits. With the default cost, the largest file the loader parses."""
    floor = (UNCHECKED_BYTES - 1) // cost
    return floor if available is None else max(floor, available // cost)


def read_input(path: str | os.PathLike[str], name: str | None = None, *, kind: str = "Configuration file",
               language: str = "YAML", cost: int = PARSE_BYTES_PER_FILE_BYTE, streams: bool = False) -> bytes:
    """The bytes of a file a user gives a tool, read once and within a memory budget.

    Parameters
    ----------
    path
        The file; with `streams`, `-` is standard input.
    name
        The file as messages name it (default: `path`).
    kind, language
        What the file is and holds, as the size refusal words it ("Configuration file", "YAML").
    cost
        The bytes of memory that reading the file's content takes per byte of the file; the
        default is the loader's, so that a configuration is refused as the loader refuses it.
    streams
        Also read pipes, FIFOs and devices, up to the budget. Without it, only a regular file
        is read, and anything else is refused before a byte is read (a FIFO never blocks).

    Raises
    ------
    TooLarge
        When the file, or a stream, holds more than the budget, before the whole of it is read.
    OSError
        When the file cannot be read, or is not a regular file without `streams`.
    """
    name = os.fspath(path) if name is None else name
    available = available_memory()
    budget = size_budget(available, cost)
    shown = "an unknown amount" if available is None else approximate_size(available)
    with contextlib.ExitStack() as stack:
        if streams:
            file = sys.stdin.buffer if path == "-" else stack.enter_context(open(path, "rb"))
        else:
            # Not blocking: opening a FIFO would otherwise wait for a writer.
            descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            file = stack.enter_context(open(descriptor, "rb"))
        status = os.fstat(file.fileno())
        if not streams and not stat.S_ISREG(status.st_mode):
            raise _not_a_file(status.st_mode, name)
        if stat.S_ISREG(status.st_mode) and status.st_size > budget:
            raise TooLarge(f"{kind} {name} holds {approximate_size(status.st_size)} of {language}; parsing "
                           f"it takes {approximate_size(status.st_size * cost)}, {shown} is available")
        # A stream (a pipe, a FIFO, a device) tells nothing of its length: one byte past the budget is enough to know.
        data = bytearray()
        while len(data) <= budget and (chunk := file.read(min(READ_CHUNK, budget + 1 - len(data)))):
            data += chunk
    if len(data) > budget:
        raise TooLarge(f"{kind} {name} holds more than {approximate_size(budget)} of {language}; parsing it "
                       f"takes more than {approximate_size(budget * cost)}, {shown} is available")
    return bytes(data)


def _not_a_file(mode: int, name: str) -> OSError:
    if stat.S_ISDIR(mode):
        return IsADirectoryError(errno.EISDIR, "Is a directory", name)
    what = ("a character device" if stat.S_ISCHR(mode) else "a block device" if stat.S_ISBLK(mode)
            else "a FIFO" if stat.S_ISFIFO(mode) else "a socket")
    return OSError(errno.EINVAL, f"not a regular file but {what}", name)


def read_text(path: str | os.PathLike[str], *, kind: str = "Configuration file",
              cost: int = PARSE_BYTES_PER_FILE_BYTE) -> str:
    """A YAML file's text, read by `read_input` (a regular file within the budget of `cost`).
    OSError when it cannot be read; ConfigError when it is not UTF-8."""
    return decode(read_input(path, kind=kind, cost=cost), os.fspath(path))


def decode(data: bytes, source: str = "<config>") -> str:
    """A file's bytes as text; ConfigError at the line of the first byte that is not UTF-8."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[: error.start].count(b"\n") + 1
        raise ConfigError(line, "the file is not UTF-8 text", source) from None


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """Pauses the cycle collector while a large file's tree is made, read and dropped: it is
    millions of objects without a cycle, which the collector would walk again and again as
    they are made, for nothing (a third of the time of a 10,000-node model's tree; another
    thread that waits for the interpreter's lock waits out each walk too). The tree must be
    gone before the pause ends, or the collector's next pass walks it whole."""
    paused = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if paused:
            gc.enable()


def compose(text: str, source: str = "<config>") -> Node | None:
    """The document's node tree (None for an empty document), or ConfigError with the line.

    libyaml (ruamel.yaml.clib) parses the text and the tree is built here from its events,
    without recursion, so any nesting is refused cleanly and large files are read in
    seconds. A text libyaml refuses, or one with more than a document or an undefined
    alias, is composed again by ruamel.yaml's own parser, whose messages the checker gives.
    """
    try:
        return _compose_events(YAML(typ="safe").parse(text), text, source)
    except (YAMLError, _Unusual):
        return _compose_pure(text, source)


class _Unusual(Exception):
    """A document that the pure composer reads or refuses in its own words."""


def _compose_pure(text: str, source: str) -> Node | None:
    try:
        with warnings.catch_warnings():
            # A repeated anchor: the later one counts, as for the loader.
            warnings.simplefilter("ignore", ReusedAnchorWarning)
            root: Node | None = YAML(typ="rt").compose(text)
            return root
    except MarkedYAMLError as error:
        mark = error.problem_mark or error.context_mark
        message = ": ".join(part for part in (error.context, error.problem) if part)
        raise ConfigError(mark.line + 1 if mark else 1, message or "not valid YAML", source) from None
    except YAMLError as error:
        # The reader's errors (characters YAML does not allow) give an offset, not a mark.
        position = getattr(error, "position", 0)
        raise ConfigError(text[:position].count("\n") + 1, str(error).splitlines()[0], source) from None
    except RecursionError:
        raise ConfigError(1, NESTED_TOO_DEEPLY, source) from None


@functools.cache
def _implicit_resolvers(version: tuple[int, int]) -> dict[str | None, list[tuple[str, re.Pattern[str]]]]:
    """The plain scalars' tag patterns of a YAML version, by first character."""
    resolvers: dict[str | None, list[tuple[str, re.Pattern[str]]]] = VersionedResolver(
        version=version).versioned_resolver
    return resolvers


def _scalar_tag(event: ScalarEvent, version: tuple[int, int], tags: dict[tuple[str, bool], str]) -> str:
    """The tag ruamel.yaml's composer gives a scalar: its own, or the one its text resolves to."""
    tag = event.tag
    if tag is not None and tag != "!":
        return tag
    plain = bool(event.implicit[0])
    known = tags.get((event.value, plain))
    if known is None:
        known = DEFAULT_SCALAR_TAG
        if plain:
            table = _implicit_resolvers(version)
            value = event.value
            for candidate, pattern in table.get(value[:1], []) + table.get(None, []):
                if pattern.match(value):
                    known = candidate
                    break
        tags[(event.value, plain)] = known
    return known


def _place_empty_value(node: Node, following: Any, text: str) -> None:
    """Gives an empty value of a block mapping the line ruamel.yaml's own parser gives it, so
    that its line is the same whichever parser read the file: the line of the `:` when a
    comment follows it and the mapping goes on, else where the next token starts."""
    rest = text[node.start_mark.index:node.start_mark.index + 200].lstrip(" \t")
    if rest.startswith("#") and not isinstance(following, MappingEndEvent):
        return
    mark = following.start_mark
    if mark.index >= len(text) and not text.endswith(LINE_BREAKS):
        # libyaml ends an unterminated last line with a line break of its own.
        mark = StreamMark(mark.name, mark.index, mark.line - 1, mark.column)
    node.start_mark = node.end_mark = mark


class _Scalar(ScalarNode):
    """A scalar whose tag is kept as text: the checks read the tags of every scalar many
    times, and ScalarNode converts its stored tag to text at each read."""

    __slots__ = ("tag",)

    def __init__(self, tag: str, value: str, start_mark: Any, end_mark: Any, anchor: str | None) -> None:
        super().__init__(_tag_object(tag), value, start_mark, end_mark, anchor=anchor)
        self.tag = tag


@functools.lru_cache(maxsize=1024)
def _tag_object(tag: str) -> Tag:
    return Tag(suffix=tag)


def _compose_events(events: Iterable[Any], text: str, source: str) -> Node | None:
    root: Node | None = None
    # The collections being filled, innermost last, and for a mapping the key whose value is to come.
    open_nodes: list[tuple[CollectionNode, list[Node]]] = []
    anchors: dict[str, Node] = {}
    tags: dict[tuple[str, bool], str] = {}
    version = DEFAULT_VERSION
    documents = 0
    # An empty value of a block mapping, placed once the next event is known.
    unplaced: Node | None = None

    def attach(node: Node, omitted: bool = False) -> None:
        nonlocal root, unplaced
        if not open_nodes:
            root = node
            return
        parent, key = open_nodes[-1]
        if isinstance(parent, SequenceNode):
            parent.value.append(node)
        elif not key:
            key.append(node)
        else:
            parent.value.append((key.pop(), node))
            if omitted:
                if parent.flow_style:
                    node.start_mark = node.end_mark = parent.value[-1][0].end_mark
                else:
                    unplaced = node

    for event in events:
        kind = type(event)
        if unplaced is not None:
            _place_empty_value(unplaced, event, text)
            unplaced = None
        if kind is ScalarEvent:
            node = _Scalar(_scalar_tag(event, version, tags), event.value, event.start_mark, event.end_mark,
                           event.anchor)
            if event.anchor is not None:
                anchors[event.anchor] = node
            # A value left out (`key:` and nothing) has no position of its own.
            attach(node, event.value == "" and event.implicit[0] and event.tag is None and event.anchor is None)
        elif kind is AliasEvent:
            if event.anchor not in anchors:
                raise _Unusual
            attach(anchors[event.anchor])
        elif kind is MappingStartEvent or kind is SequenceStartEvent:
            if len(open_nodes) >= MAX_DEPTH:
                raise ConfigError(1, NESTED_TOO_DEEPLY, source)
            mapping = kind is MappingStartEvent
            tag = event.tag
            if tag is None or tag == "!":
                tag = DEFAULT_MAPPING_TAG if mapping else DEFAULT_SEQUENCE_TAG
            collection = (MappingNode if mapping else SequenceNode)(_tag_object(tag), [], event.start_mark, None,
                                                                     flow_style=event.flow_style, anchor=event.anchor)
            if event.anchor is not None:
                anchors[event.anchor] = collection
            attach(collection)
            open_nodes.append((collection, []))
        elif kind is MappingEndEvent or kind is SequenceEndEvent:
            open_nodes.pop()[0].end_mark = event.end_mark
        elif kind is DocumentStartEvent:
            documents += 1
            if documents > 1:
                raise _Unusual
            version = event.version or DEFAULT_VERSION
    return root


def line_of(node: Node) -> int:
    """The 1-based line on which the node starts."""
    line: int = node.start_mark.line
    return line + 1


def is_null(node: Node) -> bool:
    """Whether the node is a YAML null (``~``, ``null`` or nothing)."""
    return isinstance(node, ScalarNode) and node.tag == NULL_TAG


def text_of(node: Node | None) -> str | None:
    """A scalar as the loader reads it into a string ("null" for a null); None for a collection."""
    if not isinstance(node, ScalarNode):
        return None
    return "null" if node.tag == NULL_TAG else node.value


def constructed(node: ScalarNode) -> object:
    """A scalar's YAML 1.2 value: a number, boolean or None for those tags, else its text."""
    return _constructed(node.tag, node.value) if node.tag in CONSTRUCTED_TAGS else node.value


def loader_int(node: Node) -> int | None:
    """A scalar as the loader converts it to a 32-bit integer (1, 01 and 0x1 are all 1);
    None when the loader's conversion would fail."""
    if not isinstance(node, ScalarNode) or is_null(node):
        return None
    match = _LOADER_INT.fullmatch(node.value)
    if match is None:
        return None
    digits = match[2]
    base = 16 if digits[:2] in ("0x", "0X") else 8 if digits.startswith("0") else 10
    value = int(digits, base) * (-1 if match[1] == "-" else 1)
    return value if -(2**31) <= value < 2**31 else None


def entries(node: Node | None) -> list[Entry]:
    """The entries of a mapping in file order, repeated keys included; [] for anything else."""
    if not isinstance(node, MappingNode):
        return []
    return list(map(Entry._make, node.value))


def items(node: Node | None) -> list[Node]:
    """The elements of a sequence; [] for anything else."""
    return list(node.value) if isinstance(node, SequenceNode) else []


def get(node: Node | None, key: str) -> Node | None:
    """The value of the first entry named `key` in a mapping, as the loader looks keys up."""
    if isinstance(node, MappingNode):
        for name, value in node.value:
            if text_of(name) == key:
                found: Node = value
                return found
    return None


def node_sections(root: Node | None, source: str = "<config>") -> list[NodeSection]:
    """Every root entry in file order, a name written twice included."""
    sections = []
    for entry in entries(root):
        name = text_of(entry.key)
        if name is None:
            raise ConfigError(line_of(entry.key), "a node name is a mapping or a sequence, not a scalar", source)
        sections.append(NodeSection(name, entry.key, entry.value))
    return sections


def expansion_limit(text: str) -> int:
    """How many nodes the text may expand to through aliases before it counts as an alias bomb."""
    return EXPANDED_NODES_BASE + EXPANDED_NODES_PER_BYTE * len(text.encode("utf-8"))


def to_data(root: Node | None, limit: int, source: str = "<config>", *, by_entry: bool = False,
            unique_keys: bool = False) -> object:
    """The document as plain data for a JSON Schema: mappings become dicts with the keys'
    text (the first of a repeated key wins), sequences lists, scalars their YAML 1.2 values.
    ConfigError when aliases expand it beyond `limit` nodes or an alias sits inside its own
    anchor, as the loader refuses both, and with `unique_keys` at a key written twice in one
    mapping. With `by_entry`, a mapping at the root gives instead the list of its values'
    data, one per entry, a repeated key included."""
    count = 0
    ancestors: set[int] = set()

    def convert(node: Node, keep_entries: bool = False) -> object:
        nonlocal count
        count += 1
        if count > limit:
            raise ConfigError(1, f"the document expands through aliases to more than {limit} YAML nodes", source)
        if isinstance(node, ScalarNode):
            return constructed(node)
        if id(node) in ancestors:
            raise ConfigError(line_of(node), "an alias refers to its anchor from inside it", source)
        ancestors.add(id(node))
        try:
            if isinstance(node, SequenceNode):
                return [convert(item) for item in node.value]
            mapping: dict[str, object] = {}
            values = []
            for key, value in node.value:
                count += 1
                name = text_of(key)
                converted = convert(value)
                if name is None:
                    # A collection as a key: the loader cannot read it as a name or a lag.
                    raise ConfigError(line_of(key), "a key is a mapping or a sequence, not a scalar", source)
                if keep_entries:
                    values.append(converted)
                elif unique_keys and name in mapping:
                    raise ConfigError(line_of(key), DUPLICATE_KEY, source)
                else:
                    mapping.setdefault(name, converted)
            return values if keep_entries else mapping
        finally:
            ancestors.discard(id(node))

    return None if root is None else convert(root, by_entry and isinstance(root, MappingNode))


@functools.lru_cache(maxsize=1 << 16)
def _constructed(tag: str, value: str) -> object:
    # Numbers and booleans repeat across a file; constructing each costs microseconds.
    return _constructor.construct_object(ScalarNode(tag, value, None, None))
