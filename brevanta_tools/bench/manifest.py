"""manifest.json of a brevanta-bench output folder: the record of what the bench and its exports
wrote there, and so of what they alone may delete.

A manifest carries the marker `"format": "brevanta-bench"` and a version. One without it was
written by something else (a web package's `{"files": ["index.js"]}`, an older run) and is
never trusted: the tools refuse the folder rather than read, replace or delete after it. Of
a manifest of ours, a file counts as written by the bench only when its name lies in the
bench's layout, it is reached inside the folder without a symlink, and its sha256 is the
one recorded.
"""

from __future__ import annotations

import contextlib
import json
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from brevanta_tools.cli import cannot_read
from brevanta_tools.model.config import JSON_BYTES_PER_FILE_BYTE, read_input
from brevanta_tools.files import inside, sha256_of
from brevanta_tools.layout import Layout

__all__ = [
    "FORMAT", "VERSION", "ManifestError", "read_manifest", "recorded_files", "remove_written",
]

FORMAT = "brevanta-bench"
VERSION = 1


class ManifestError(ValueError):
    """A manifest that is unreadable or not one brevanta-bench wrote; the message names the file."""


def read_manifest(out: Path) -> dict[str, Any] | None:
    """The manifest of an output folder; None when the folder has none.

    Raises
    ------
    ManifestError
        When manifest.json cannot be read (a folder, a device, too large), is not JSON, or
        lacks the bench's marker and version, or its records are not what the bench writes.
    """
    path = Layout(out).manifest
    try:
        data = read_input(path, kind="Manifest", language="JSON", cost=JSON_BYTES_PER_FILE_BYTE)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise ManifestError(cannot_read(path, error)) from None
    try:
        manifest = json.loads(data)
    except (ValueError, RecursionError) as error:  # UnicodeDecodeError and JSONDecodeError are ValueErrors
        raise ManifestError(f"{path}: not a manifest of brevanta-bench: not JSON ({error})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise ManifestError(f"{path}: not written by brevanta-bench (it has no \"format\": \"{FORMAT}\")")
    if manifest.get("version") != VERSION:
        raise ManifestError(f"{path}: version {manifest.get('version')!r} of the manifest, this brevanta-bench "
                            f"reads version {VERSION}")
    shapes = {"plan": dict, "tasks": dict, "files": dict, "exports": dict}
    for key, kind in shapes.items():
        if not isinstance(manifest.get(key, kind()), kind):
            raise ManifestError(f"{path}: its {key!r} is not a {kind.__name__}, as brevanta-bench writes it")
    records = (manifest.get("files", {}), *manifest.get("exports", {}).values())
    if not all(_names_and_hashes(files) for files in records):
        raise ManifestError(f"{path}: its files are not names with their sha256, as brevanta-bench writes them")
    return manifest


def _names_and_hashes(files: object) -> bool:
    return isinstance(files, dict) and all(isinstance(sha, str) for sha in files.values())


def recorded_files(manifest: Mapping[str, Any]) -> dict[str, str]:
    """Every file the manifest records, the exports' included, with its sha256."""
    files = dict(manifest.get("files", {}))
    for exported in manifest.get("exports", {}).values():
        files.update(exported)
    return files


def remove_written(out: Path, recorded: Mapping[str, str]) -> list[str]:
    """Deletes the recorded files that the bench can prove it wrote (see the module's
    description), then the folders of its layout that this leaves empty.

    Returns
    -------
    list of str
        The names in the layout that are there but were kept: reached through a symlink, or
        changed since they were written. Names outside the layout are never touched.
    """
    kept: list[str] = []
    emptied: set[Path] = set()
    for name, sha in sorted(recorded.items()):
        if not Layout.holds(name):
            continue
        path = inside(out, name)
        if path is not None and sha256_of(path) == sha:
            path.unlink()
            emptied.update(parent for parent in path.parents if out in parent.parents)
        elif os.path.lexists(out / name):
            kept.append(name)
    for folder in sorted(emptied, key=lambda folder: len(folder.parts), reverse=True):
        with contextlib.suppress(OSError):  # not empty: it holds something else
            folder.rmdir()
    return kept
