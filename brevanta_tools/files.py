"""Writing into an output folder: files and folders that appear whole or not at all, temporaries
that carry a marker of ours, paths proven to stay inside the folder, and a lock on the folder.

A file or folder is written under a hidden temporary name beside its target,
`.NAME.brevanta-TOKEN.part`, and renamed when complete; on any failure the temporary is
removed. A run killed with SIGKILL cannot remove it: `remove_temporaries` removes such
leftovers later, files and folders alike, and only names of that pattern, so that a user's own
`.x.part` stays. Files are created with the user's umask, as `open()` creates them. Every tool
writes through `write_atomic`, `write_with` or `write_folder`, and a path on another fsspec
filesystem through `write_on`: these are the only places a temporary is named.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import json
import os
import re
import secrets
import shutil
import socket
import stat
import time
from collections.abc import Callable, Collection, Iterator
from pathlib import Path, PurePosixPath
from typing import IO, TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import fsspec

__all__ = [
    "LOCK_NAME", "FolderBusy", "inside", "lock_folder", "remove_temporaries", "sha256_of", "temporary_name",
    "temporary_of", "write_atomic", "write_folder", "write_json", "write_on", "write_with",
]

TEMPORARY = re.compile(r"\.(?P<final>.+)\.brevanta-[0-9a-f]{12}\.part")
LOCK_NAME = ".brevanta.lock"
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def temporary_name(name: str) -> str:
    """A hidden name for `name` while it is written: unique, and recognisably ours."""
    return f".{name}.brevanta-{secrets.token_hex(6)}.part"


def temporary_of(name: str) -> str | None:
    """The final name whose temporary this is, or None for any name that is not one of ours."""
    match = TEMPORARY.fullmatch(name)
    return None if match is None else match["final"]


@contextlib.contextmanager
def _removed_on_failure(remove: Callable[[], object]) -> Iterator[None]:
    """Runs `remove` (its own OSError ignored) when the block raises anything, Ctrl-C included."""
    try:
        yield
    except BaseException:
        with contextlib.suppress(OSError):
            remove()
        raise


def _named(error: OSError, path: Path) -> OSError:
    """The error of writing a temporary, told of the target the user asked for."""
    return OSError(error.errno, error.strerror or str(error), os.fspath(path))


def write_atomic(path: Path, data: bytes) -> str:
    """Writes `data` to `path` whole or not at all; returns its sha256.

    Raises
    ------
    OSError
        When the folder or the file cannot be written; its filename is `path`, and no
        temporary is left behind.
    """
    write_with(path, lambda file: file.write(data))
    return hashlib.sha256(data).hexdigest()


def write_with(path: Path, fill: Callable[[IO[bytes]], object]) -> None:
    """Writes to `path`, whole or not at all, what `fill` writes into the open file it is given:
    for content made as it is written, never held whole in memory.

    Raises
    ------
    OSError
        When the folder or the file cannot be written; its filename is `path`, and no
        temporary is left behind, whatever `fill` raises.
    """
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.parent / temporary_name(path.name)
        # O_EXCL and O_NOFOLLOW: a name planted in the folder, a symlink included, is never written through.
        descriptor = os.open(temporary, _CREATE, 0o666)
        with _removed_on_failure(lambda: os.unlink(temporary)):
            with open(descriptor, "wb") as file:
                fill(file)
            os.replace(temporary, path)
    except OSError as error:
        raise _named(error, path) from None


def _local(fs: fsspec.AbstractFileSystem) -> bool:
    from fsspec.implementations.local import LocalFileSystem  # loaded already by whoever holds an fs

    return isinstance(fs, LocalFileSystem)


def write_on(fs: fsspec.AbstractFileSystem, path: str, fill: Callable[[IO[bytes]], object]) -> None:
    """`write_with` for a path on an fsspec filesystem: the local one goes through `write_with`;
    another is written under the temporary name and then moved, where a move may be a copy, so
    the final name is still never seen half written.

    Raises
    ------
    OSError
        When the file cannot be written; the temporary is removed where the filesystem lets it.
    """
    if _local(fs):
        write_with(Path(path), fill)
        return
    folder, slash, name = path.rpartition("/")
    temporary = f"{folder}{slash}{temporary_name(name)}"
    if folder:
        fs.makedirs(folder, exist_ok=True)
    with _removed_on_failure(lambda: fs.rm_file(temporary)):
        with fs.open(temporary, "wb") as sink:
            fill(sink)
        fs.mv(temporary, path)


def write_json(path: Path, value: object) -> str:
    """`value` as indented JSON (numpy scalars and arrays as numbers and lists), atomically."""
    return write_atomic(path, (json.dumps(value, indent=1, default=_plain) + "\n").encode("utf-8"))


def _plain(value: object) -> object:
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    raise TypeError(f"{type(value).__name__} is not JSON-serialisable")


def write_folder(path: Path, fill: Callable[[Path], None], *, replace: bool = False) -> None:
    """Fills a new folder beside `path` under a temporary name, then renames it to `path`.

    Parameters
    ----------
    path
        The folder to write.
    fill
        Writes the folder's content into the folder it is given.
    replace
        Put the new folder in the place of an existing `path`, then remove the old one. The
        caller decides that the old one may go.

    Raises
    ------
    FileExistsError
        When `path` exists and `replace` is not given.
    OSError
        When the folder cannot be written; nothing is left behind.
    """
    if path.exists() and not replace:
        raise FileExistsError(errno.EEXIST, "exists already; give a new folder", os.fspath(path))
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.parent / temporary_name(path.name)
    temporary.mkdir()  # with the umask's permissions, as the target should have
    with _removed_on_failure(lambda: shutil.rmtree(temporary, ignore_errors=True)):
        fill(temporary)
        if replace and path.exists():
            old = path.parent / temporary_name(path.name)
            os.rename(path, old)
            try:
                os.rename(temporary, path)
            except BaseException:
                os.rename(old, path)
                raise
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(temporary, path)


def remove_temporaries(folder: Path | str, finals: Collection[str] | None = None, *,
                       fs: fsspec.AbstractFileSystem | None = None) -> None:
    """Removes what killed writers left directly in `folder` (on `fs`, when given and not the
    local filesystem): temporary files and folders of ours only (see `temporary_name`), of the
    final names in `finals` when given. A local folder that is a symlink, or missing, is left alone."""
    if fs is not None and not _local(fs):
        with contextlib.suppress(OSError):
            for path in fs.glob(f"{str(folder).rstrip('/')}/.*.part"):
                final = temporary_of(path.rpartition("/")[2])
                if final is not None and (finals is None or final in finals):
                    with contextlib.suppress(OSError):
                        fs.rm(path, recursive=True)
        return
    try:
        if stat.S_ISLNK(os.lstat(folder).st_mode):
            return
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        final = temporary_of(entry.name)
        if final is None or (finals is not None and final not in finals):
            continue
        with contextlib.suppress(OSError):
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path)
            else:
                os.unlink(entry.path)


def inside(folder: Path, name: str) -> Path | None:
    """`folder / name` when `name` is a plain relative path (no `..`, `.` or empty part, not
    absolute) that reaches a regular file without passing a symlink; else None."""
    relative = PurePosixPath(name)
    if not name or relative.is_absolute() or str(relative) != name or ".." in relative.parts:
        return None
    path = folder
    try:
        for part in relative.parts[:-1]:
            path = path / part
            if not stat.S_ISDIR(os.lstat(path).st_mode):
                return None
        path = path / relative.name
        return path if stat.S_ISREG(os.lstat(path).st_mode) else None
    except (OSError, ValueError):  # ValueError: a NUL byte in the name
        return None


def sha256_of(path: Path) -> str | None:
    """The sha256 of a regular file, or None when `path` is anything else (a symlink, a
    device, a FIFO) or cannot be read."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except (OSError, ValueError):
        return None
    with open(descriptor, "rb") as file:
        try:
            if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                return None
            return hashlib.file_digest(file, "sha256").hexdigest()
        except OSError:
            return None


class FolderBusy(OSError):
    """Another process holds the folder's lock; the message names it."""


@contextlib.contextmanager
def lock_folder(folder: Path, tool: str) -> Iterator[None]:
    """Holds the lock of an output folder while the block runs. A folder that is missing is made,
    and removed again when the block leaves it empty.

    The lock is an `flock` on `LOCK_NAME` inside the folder, which says who holds it. The
    kernel releases it when its holder ends, however it ends, so a lock left by a killed
    process never blocks. The file is removed on release.

    Raises
    ------
    FolderBusy
        At once, when another process holds the lock; the message names that process.
    OSError
        When the folder or its lock file cannot be made.
    """
    made = not os.path.lexists(folder)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / LOCK_NAME
    while True:
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(descriptor, 300, 0).decode("utf-8", "replace").strip() or "another process"
            os.close(descriptor)
            raise FolderBusy(errno.EBUSY, f"in use by {holder}; wait for it to end, or choose another folder",
                             os.fspath(folder)) from None
        except BaseException:
            os.close(descriptor)
            raise
        # Its holder may have removed the file between our open and our lock: then lock the new one.
        opened = os.fstat(descriptor)
        with contextlib.suppress(FileNotFoundError):
            current = os.lstat(path)
            if (current.st_dev, current.st_ino) == (opened.st_dev, opened.st_ino):
                break
        os.close(descriptor)
    try:
        since = time.strftime("%Y-%m-%d %H:%M:%S")
        with contextlib.suppress(OSError):  # who holds it is for messages only: a full disk may keep it blank
            os.ftruncate(descriptor, 0)
            os.pwrite(descriptor, f"{tool} (pid {os.getpid()} on {socket.gethostname()}, since {since})\n".encode(),
                      0)
        yield
    finally:
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(descriptor)
        if made:
            with contextlib.suppress(OSError):  # it holds what the block wrote
                folder.rmdir()
