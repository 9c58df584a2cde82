"""The output paths of `python -m bson`: what a path is stays what it is (a symlink, a FIFO, a
device, one of the command's own open descriptors), a failed write leaves the file as it was,
and a reader that goes away ends the command quietly."""

import os
import stat
import subprocess
import threading

import pytest

import bson
from bson import _cli

from support.cli import SAMPLE, one_error_line, run
from support import PYTHON


def test_output_into_a_missing_folder_is_one_line(tmp_path):
    line = one_error_line(run("dump", "-o", "no/such/dir/out.json", SAMPLE, cwd=tmp_path))
    assert "no/such/dir/out.json: No such file or directory" in line


LOAD_INPUT = b'{"a": 1}\n{"b": "two"}\n'
LOADED = bson.encode({"a": 1}) + bson.encode({"b": "two"})


def load_into(tmp_path, output, text=LOAD_INPUT):
    source = tmp_path / "in.json"
    source.write_bytes(text)
    return _cli.main(["load", "-o", str(output), str(source)])


@pytest.mark.parametrize("command", ["load", "dump"])
def test_output_through_a_symlink_writes_its_target(tmp_path, command):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "target"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link = tmp_path / "link"
    link.symlink_to(target)
    if command == "load":
        assert load_into(tmp_path, link) == 0
        expected = LOADED
    else:
        assert _cli.main(["dump", "-o", str(link), str(SAMPLE)]) == 0
        expected = run("dump", SAMPLE).stdout
    assert link.is_symlink() and link.readlink() == target
    assert target.read_bytes() == expected
    assert target.stat().st_mode & 0o777 == 0o640
    # The temporary file was made and renamed in the target's folder.
    assert sorted(p.name for p in elsewhere.iterdir()) == ["target"]
    assert {p.name for p in tmp_path.iterdir()} - {"in.json"} == {"elsewhere", "link"}


def test_output_through_a_dangling_symlink_makes_its_target(tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "new")
    assert load_into(tmp_path, link) == 0
    assert link.is_symlink() and (tmp_path / "new").read_bytes() == LOADED


def test_output_into_a_fifo_feeds_its_reader(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    try:
        assert load_into(tmp_path, fifo) == 0
    finally:
        reader.join(timeout=60)
    assert received == [LOADED]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "in.json"]


def test_output_into_a_device_keeps_the_device(tmp_path):
    # A copy of /dev/null, so that a regression replaces only the copy.
    null = tmp_path / "null"
    try:
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        null.write_bytes(b"")
    except OSError as error:  # not root, or a folder mounted nodev
        pytest.skip(f"no device node in the temporary folder: {error}")
    assert load_into(tmp_path, null) == 0
    assert stat.S_ISCHR(os.lstat(null).st_mode)


# Names of the command's own standard output, which the test points at a file of its own. The
# file is opened for appending, or shared with writes before and after the command (as by
# `{ echo head; python -m bson dump -o /dev/stdout x; echo tail; } > file`).
@pytest.mark.parametrize("mode", ["append", "shared"])
@pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "link"])
def test_output_into_an_open_descriptor_writes_at_its_offset(sample, tmp_path, name, mode):
    left = {"out.txt"}
    if name == "link":
        (tmp_path / "link").symlink_to("/dev/stdout")
        name = tmp_path / "link"
        left.add("link")
    out = tmp_path / "out.txt"
    out.write_bytes(b"head\n")
    with open(out, "ab" if mode == "append" else "r+b") as stream:
        stream.seek(0, os.SEEK_END)
        result = subprocess.run(
            [*PYTHON, "-m", "bson", "dump", "-o", str(name), str(SAMPLE)],
            stdout=stream,
            stderr=subprocess.PIPE,
            timeout=120,
        )
        stream.write(b"tail\n")
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == b"head\n" + run("dump", SAMPLE).stdout + b"tail\n"
    # Written in place: no temporary file was made, none was renamed over the output.
    assert {p.name for p in tmp_path.iterdir()} == left


def test_output_over_a_file_keeps_its_mode_and_owner(tmp_path):
    out = tmp_path / "out.bson"
    out.write_bytes(b"old")
    out.chmod(0o604)
    owner = (4321, 4322) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    if os.geteuid() == 0:
        os.chown(out, *owner)
    assert load_into(tmp_path, out) == 0
    info = out.stat()
    assert out.read_bytes() == LOADED
    assert (info.st_mode & 0o7777, info.st_uid, info.st_gid) == (0o604, *owner)


@pytest.mark.parametrize("through_link", [False, True], ids=["file", "symlink"])
def test_a_failed_write_leaves_the_file_as_it_was(tmp_path, capsys, through_link):
    out = tmp_path / "out.bson"
    out.write_bytes(b"precious")
    path = out
    if through_link:
        path = tmp_path / "link"
        path.symlink_to(out)
    assert load_into(tmp_path, path, b'{"a": 1}\n{"a": \n') == 1
    assert "in.json:2:7: not JSON" in capsys.readouterr().err
    assert out.read_bytes() == b"precious"
    expected = ["in.json", "link", "out.bson"] if through_link else ["in.json", "out.bson"]
    assert sorted(p.name for p in tmp_path.iterdir()) == expected


def test_output_onto_a_folder_is_one_line(tmp_path, capsys):
    (tmp_path / "folder").mkdir()
    assert load_into(tmp_path, tmp_path / "folder") == 1
    assert capsys.readouterr().err.strip().endswith("folder: Is a directory")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder", "in.json"]


@pytest.mark.parametrize("command", ["dump", "validate"])
def test_a_closed_pipe_ends_quietly(sample, tmp_path, command):
    # A long dump meets the closed pipe while writing; validate's one short line only when
    # the output is flushed at the end.
    big = tmp_path / "big.bson"
    big.write_bytes(sample * (2000 if command == "dump" else 1))
    process = subprocess.Popen(
        [*PYTHON, "-m", "bson", command, str(big)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    if command == "dump":
        assert process.stdout.readline().startswith(b"{")
    process.stdout.close()
    stderr = process.stderr.read()
    process.stderr.close()
    assert process.wait(timeout=120) == _cli.STATUS_CLOSED_PIPE
    assert stderr == b""


@pytest.mark.parametrize("how", ["same-name", "symlink", "stdout", "stdin"])
def test_an_input_that_is_also_the_output_is_refused(sample, tmp_path, how):
    source = tmp_path / "in.bson"
    source.write_bytes(sample)
    link = tmp_path / "link.bson"
    link.symlink_to(source)
    argv = {
        "same-name": ["dump", "-o", "in.bson", "in.bson"],
        "symlink": ["load", "-o", "link.bson", "in.bson"],
        "stdout": ["dump", "in.bson"],
        "stdin": ["dump", "-o", "link.bson"],
    }[how]
    with open(source, "rb") as stdin, open(source, "ab") as stdout:
        result = subprocess.run(
            [*PYTHON, "-m", "bson", *argv],
            stdin=stdin if how == "stdin" else subprocess.DEVNULL,
            stdout=stdout if how == "stdout" else subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
            timeout=120,
        )
    assert result.returncode == 1
    assert result.stderr.decode().endswith(": is also the output; write to another file\n")
    assert source.read_bytes() == sample
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.bson", "link.bson"]


@pytest.mark.parametrize("command", ["dump", "validate"])
def test_a_closed_standard_output_is_one_line(command):
    # Python puts None there, and print() would write nowhere: validate said nothing, status 0.
    result = subprocess.run(
        ["sh", "-c", 'exec "$@" >&-', "sh", *PYTHON, "-m", "bson", command, SAMPLE],
        stderr=subprocess.PIPE,
        timeout=120,
    )
    assert one_error_line(result) == "python -m bson: standard output is closed"
