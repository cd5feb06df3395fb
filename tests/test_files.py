"""The one atomic writer of files, of folders and of a path on another filesystem, and the one
cleanup of what killed writers left."""

import errno
import os
import threading
from pathlib import Path

import fsspec
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from brevanta_tools.files import remove_temporaries, temporary_name, temporary_of, write_atomic, write_folder, write_on
from brevanta_tools.data.sweep import write_table

SIZE = 4 * 2**20  # large enough that two writes overlap


def _bytes(path: Path, mark: int) -> None:
    write_atomic(path, bytes([mark]) * SIZE)


def _table(path: Path, mark: int) -> None:
    write_table(pa.table({"x": pa.array([mark] * (SIZE // 8), type=pa.int64())}), path)


def _whole_bytes(path: Path) -> set[int]:
    return set(path.read_bytes()) if path.stat().st_size == SIZE else set()


def _whole_table(path: Path) -> set[int]:
    return set(pq.read_table(path).column("x").to_pylist())


@pytest.mark.parametrize("write, whole", [(_bytes, _whole_bytes), (_table, _whole_table)], ids=["bytes", "table"])
def test_two_writers_of_one_file_both_succeed_and_leave_one_whole_file(write, whole, tmp_path):
    path = tmp_path / "target"
    for _ in range(5):
        start = threading.Barrier(2)
        errors: list[BaseException] = []

        def writer(mark: int) -> None:
            start.wait()
            try:
                write(path, mark)
            except BaseException as error:  # noqa: BLE001 - reported by the test's thread
                errors.append(error)

        threads = [threading.Thread(target=writer, args=(mark,)) for mark in (1, 2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert errors == [] and not any(thread.is_alive() for thread in threads)
        assert whole(path) in ({1}, {2})
        assert os.listdir(tmp_path) == ["target"]


def _local(tmp_path: Path) -> tuple[fsspec.AbstractFileSystem, str]:
    return fsspec.filesystem("file"), str(tmp_path / "out")


def _memory(tmp_path: Path) -> tuple[fsspec.AbstractFileSystem, str]:
    return fsspec.filesystem("memory"), f"/brevanta-files-{os.getpid()}-{tmp_path.name}"


FAILURES = [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()]


@pytest.mark.parametrize("failure", FAILURES, ids=["full disk", "ctrl-c"])
@pytest.mark.parametrize("place", [_local, _memory], ids=["local", "memory"])
def test_a_file_write_that_fails_leaves_nothing(place, failure, tmp_path):
    fs, folder = place(tmp_path)
    fs.makedirs(folder, exist_ok=True)

    def fill(sink: object) -> None:
        sink.write(b"half a file")  # type: ignore[attr-defined]
        raise failure

    with pytest.raises(type(failure)):
        write_on(fs, f"{folder}/a.bin", fill)
    assert fs.ls(folder, detail=False) == []
    fs.rm(folder, recursive=True)


@pytest.mark.parametrize("failure", FAILURES, ids=["full disk", "ctrl-c"])
def test_a_folder_write_that_fails_leaves_nothing(failure, tmp_path):
    def fill(folder: Path) -> None:
        (folder / "a.txt").write_text("x")
        raise failure

    with pytest.raises(type(failure)):
        write_folder(tmp_path / "folder", fill)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", ["file", "folder"])
@pytest.mark.parametrize("place", [_local, _memory], ids=["local", "memory"])
def test_the_cleanup_removes_each_kind_of_temporary_and_nothing_else(place, kind, tmp_path):
    fs, folder = place(tmp_path)
    fs.makedirs(folder, exist_ok=True)
    ours, other = temporary_name("a.parquet"), temporary_name("b.parquet")
    users = ["a.parquet", ".a.parquet.part", ".a.parquet.0123456789ab.part", other]
    for name in users:
        fs.pipe_file(f"{folder}/{name}", b"x")
    if kind == "file":
        fs.pipe_file(f"{folder}/{ours}", b"x")
    else:
        fs.makedirs(f"{folder}/{ours}/inside")
        fs.pipe_file(f"{folder}/{ours}/inside/c.txt", b"x")
    remove_temporaries(folder, {"a.parquet"}, fs=fs)
    left = sorted(path.rstrip("/").rpartition("/")[2] for path in fs.ls(folder, detail=False))
    assert left == sorted(users) and temporary_of(other) == "b.parquet"
    remove_temporaries(folder, fs=fs)  # without final names: every temporary of ours
    assert other not in {path.rpartition("/")[2] for path in fs.ls(folder, detail=False)}
    fs.rm(folder, recursive=True)
