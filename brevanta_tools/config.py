"""Reading a brevanta configuration as the module's loader reads it, with line numbers.

The file is composed with ruamel.yaml (YAML 1.2) into its node tree, which keeps every
scalar's text, every repeated key and every position. The helpers below read that tree the
way the loader does: a name is a scalar's text (a null reads as "null", so `no` and `on`
stay names), a lag is the integer the loader's conversion makes of a key, and of a key
written twice in one mapping the first is the one looked up.
"""

import os
import re
from dataclasses import dataclass

from ruamel.yaml import YAML
from ruamel.yaml.error import MarkedYAMLError, YAMLError
from ruamel.yaml.nodes import MappingNode, Node, ScalarNode, SequenceNode

__all__ = [
    "ConfigError", "Entry", "NodeSection", "compose", "constructed", "entries", "expansion_limit", "get", "is_null",
    "items", "line_of", "loader_int", "node_sections", "read_text", "text_of", "to_data",
]

NULL_TAG = "tag:yaml.org,2002:null"
# Scalars of these tags become numbers, booleans and nulls in data; any other tag keeps its text.
CONSTRUCTED_TAGS = {NULL_TAG, "tag:yaml.org,2002:bool", "tag:yaml.org,2002:int", "tag:yaml.org,2002:float"}

# The loader refuses a document that expands through aliases to more nodes than this
# base plus this many per byte of the file; reading stops at the same size.
EXPANDED_NODES_BASE = 1_000_000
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


@dataclass(frozen=True)
class Entry:
    """One key and its value in a mapping of the file."""

    key: Node
    value: Node


@dataclass(frozen=True)
class NodeSection:
    """One root entry: a node's name, where the name is written, and its section."""

    name: str
    key: Node
    section: Node


def read_text(path: str | os.PathLike[str]) -> str:
    """The file's text. OSError when it cannot be read; ConfigError when it is not UTF-8."""
    with open(path, "rb") as file:
        data = file.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[: error.start].count(b"\n") + 1
        raise ConfigError(line, "the file is not UTF-8 text", os.fspath(path)) from None


def compose(text: str, source: str = "<config>") -> Node | None:
    """The document's node tree (None for an empty document), or ConfigError with the line."""
    try:
        return YAML(typ="rt").compose(text)
    except MarkedYAMLError as error:
        mark = error.problem_mark or error.context_mark
        message = ": ".join(part for part in (error.context, error.problem) if part)
        raise ConfigError(mark.line + 1 if mark else 1, message or "not valid YAML", source) from None
    except YAMLError as error:
        # The reader's errors (characters YAML does not allow) give an offset, not a mark.
        position = getattr(error, "position", 0)
        raise ConfigError(text[:position].count("\n") + 1, str(error).splitlines()[0], source) from None
    except RecursionError:
        raise ConfigError(1, "the document is nested too deeply to read", source) from None


def line_of(node: Node) -> int:
    return node.start_mark.line + 1


def is_null(node: Node) -> bool:
    return isinstance(node, ScalarNode) and node.tag == NULL_TAG


def text_of(node: Node) -> str | None:
    """A scalar as the loader reads it into a string ("null" for a null); None for a collection."""
    if not isinstance(node, ScalarNode):
        return None
    return "null" if is_null(node) else node.value


def constructed(node: ScalarNode) -> object:
    """A scalar's YAML 1.2 value: a number, boolean or None for those tags, else its text."""
    return _constructor.construct_object(node) if node.tag in CONSTRUCTED_TAGS else node.value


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
    return [Entry(key, value) for key, value in node.value]


def items(node: Node | None) -> list[Node]:
    """The elements of a sequence; [] for anything else."""
    return list(node.value) if isinstance(node, SequenceNode) else []


def get(node: Node | None, key: str) -> Node | None:
    """The value of the first entry named `key` in a mapping, as the loader looks keys up."""
    return next((entry.value for entry in entries(node) if text_of(entry.key) == key), None)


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
    return EXPANDED_NODES_BASE + EXPANDED_NODES_PER_BYTE * len(text.encode("utf-8"))


def to_data(root: Node | None, limit: int, source: str = "<config>") -> object:
    """The document as plain data for a JSON Schema: mappings become dicts with the keys'
    text (the first of a repeated key wins), sequences lists, scalars their YAML 1.2 values.
    ConfigError when aliases expand it beyond `limit` nodes or an alias sits inside its own
    anchor, as the loader refuses both."""
    count = 0
    ancestors: set[int] = set()

    def convert(node: Node) -> object:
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
            for key, value in node.value:
                count += 1
                name = text_of(key)
                converted = convert(value)
                if name is None:
                    # A collection as a key: the loader cannot read it as a name or a lag.
                    raise ConfigError(line_of(key), "a key is a mapping or a sequence, not a scalar", source)
                mapping.setdefault(name, converted)
            return mapping
        finally:
            ancestors.discard(id(node))

    return None if root is None else convert(root)
