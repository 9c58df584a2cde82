"""The `python -m bson` command: dump, load, validate, its errors and its progress display."""

import io
import json
import os
import pathlib
import stat
import struct
import subprocess
import sys
import threading
import types

import pytest

import bson
from bson import _cli, json_util

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "sample.bson"


def run(*args, stdin=b"", cwd=None):
    # -P keeps a source checkout in the working folder from shadowing the installed package.
    return subprocess.run(
        [sys.executable, "-P", "-m", "bson", *map(str, args)],
        input=stdin,
        capture_output=True,
        cwd=cwd,
        timeout=120,
    )


def one_error_line(result):
    """The failure contract: status 1 and a single line on standard error."""
    assert result.returncode == 1, result
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert "Traceback" not in lines[0]
    return lines[0]


def offsets(data):
    found, offset = [], 0
    while offset < len(data):
        found.append(offset)
        offset += struct.unpack_from("<i", data, offset)[0]
    return found


@pytest.fixture(scope="module")
def sample():
    return SAMPLE.read_bytes()


def test_sample_is_what_the_script_makes(tmp_path):
    out = tmp_path / "sample.bson"
    subprocess.run(
        [sys.executable, "-P", str(ROOT / "scripts" / "make_sample.py"), str(out)],
        check=True,
        capture_output=True,
        timeout=120,
    )
    assert out.read_bytes() == SAMPLE.read_bytes()


def test_dump_prints_one_line_per_document(sample):
    result = run("dump", SAMPLE)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    expected = bson.decode_all(sample, _cli.CODEC_OPTIONS)
    assert len(lines) == len(expected)
    tour = json.loads(lines[0])
    assert tour["_id"] == {"$oid": expected[0]["_id"].binary.hex()}
    assert tour["int32"] == -2147483648  # relaxed: a plain number
    assert tour["created"] == {"$date": "2024-05-17T09:30:12.345Z"}
    assert result.stderr == b""


@pytest.mark.parametrize("mode", [["--canonical"], []], ids=["canonical", "relaxed"])
def test_dump_then_load(sample, mode):
    dumped = run("dump", *mode, SAMPLE)
    assert dumped.returncode == 0, dumped.stderr
    loaded = run("load", stdin=dumped.stdout)
    assert loaded.returncode == 0, loaded.stderr
    if mode:
        # Canonical mode keeps every BSON type: the stream comes back byte for byte.
        assert loaded.stdout == sample
    else:
        # Relaxed mode keeps every value, though not the width of small int64s.
        again = run("dump", stdin=loaded.stdout)
        assert again.stdout == run("dump", SAMPLE).stdout


def test_dump_canonical_and_pretty(sample):
    result = run("dump", "--canonical", "--pretty", SAMPLE)
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    assert text.startswith('{\n  "_id": {\n    "$oid": ')
    assert '"int32": {\n    "$numberInt": "-2147483648"\n  }' in text


def test_standard_input_and_output_and_dash(sample):
    plain = run("dump", SAMPLE).stdout
    assert run("dump", stdin=sample).stdout == plain
    assert run("dump", "-", stdin=sample).stdout == plain


def test_several_files_run_in_order(sample, tmp_path):
    first, second = sample[: offsets(sample)[1]], sample[offsets(sample)[1] :]
    (tmp_path / "a.bson").write_bytes(first)
    (tmp_path / "b.bson").write_bytes(second)
    result = run("dump", "a.bson", "b.bson", cwd=tmp_path)
    assert result.stdout == run("dump", SAMPLE).stdout


def test_validate_good_stream(sample):
    result = run("validate", SAMPLE)
    assert result.returncode == 0, result.stderr
    count = len(bson.decode_all(sample, _cli.CODEC_OPTIONS))
    assert result.stdout.decode() == f"{SAMPLE}: {count} documents, {len(sample)} bytes, valid\n"


def corrupt(kind, data):
    starts = offsets(data)
    if kind == "truncated":
        return data[:-3], starts[-1], "runs past the end of the input"
    if kind == "stray":
        return data + b"\x05\x00", len(data), "2 stray bytes at the end"
    if kind == "short-length":
        return struct.pack("<i", 4) + data[4:], 0, "document length 4 is below 5"
    if kind == "unknown-type":
        # The first element of the third document gets type byte 0x14.
        at = starts[2] + 4
        return data[:at] + b"\x14" + data[at + 1 :], starts[2], "Detected unknown BSON type"
    if kind == "bad-utf8":
        at = data.index("Grüße".encode())
        return data[:at] + b"\xff" + data[at + 1 :], 0, "document 0"
    raise AssertionError(kind)


BAD_STREAMS = ["truncated", "stray", "short-length", "unknown-type", "bad-utf8"]


@pytest.mark.parametrize("kind", BAD_STREAMS)
def test_validate_reports_the_first_bad_document(sample, tmp_path, kind):
    data, offset, words = corrupt(kind, sample)
    (tmp_path / "bad.bson").write_bytes(data)
    line = one_error_line(run("validate", "bad.bson", cwd=tmp_path))
    assert line.startswith(f"python -m bson: bad.bson: offset {offset}: ")
    assert words in line


def test_validate_checks_every_file(sample, tmp_path):
    data, _, _ = corrupt("truncated", sample)
    (tmp_path / "bad.bson").write_bytes(data)
    (tmp_path / "good.bson").write_bytes(sample)
    result = run("validate", "bad.bson", "good.bson", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout.decode().startswith("good.bson: ")
    assert "bad.bson: offset" in result.stderr.decode()


@pytest.mark.parametrize("kind", BAD_STREAMS)
def test_dump_into_a_file_leaves_nothing_on_failure(sample, tmp_path, kind):
    data, offset, _ = corrupt(kind, sample)
    (tmp_path / "bad.bson").write_bytes(data)
    line = one_error_line(run("dump", "-o", "out.json", "bad.bson", cwd=tmp_path))
    assert f"offset {offset}" in line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.bson"]


def test_dump_into_a_file_appears_whole(sample, tmp_path):
    result = run("dump", "--output", "out.json", SAMPLE, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.json").read_bytes() == run("dump", SAMPLE).stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]
    mode = (tmp_path / "out.json").stat().st_mode & 0o777
    umask = os.umask(0)
    os.umask(umask)
    assert mode == 0o666 & ~umask


LOAD_ERRORS = [
    pytest.param(b'{"a": 1}\n{"a": \n', "in.json:2:7: not JSON", id="not-json"),
    pytest.param(b'{"a": 1}\n[1, 2]\n', "in.json:2: a document must be a JSON object", id="array"),
    pytest.param(b'{"a": {"$numberInt": "x"}}\n', 'in.json:1: at a: "$numberInt"', id="wrapper"),
    pytest.param(b'{"a": "\xff"}\n', "in.json:1: not UTF-8 text", id="not-utf8"),
    pytest.param(b'{"a": 1, "a": 2}\n', 'in.json:1: "a" is a duplicate key', id="duplicate"),
    pytest.param(
        b'{"a": {"$regularExpression": {"pattern": "a\\u0000", "options": ""}}}\n',
        'in.json:1: at a: "pattern" holds a NUL character',
        id="nul-in-pattern",
    ),
    pytest.param(b'{"\\ud800": 1}\n', "in.json:1: 'utf-8' codec can't encode", id="unencodable"),
]


@pytest.mark.parametrize(("text", "words"), LOAD_ERRORS)
def test_load_refuses_bad_lines(tmp_path, text, words):
    (tmp_path / "in.json").write_bytes(text)
    line = one_error_line(run("load", "-o", "out.bson", "in.json", cwd=tmp_path))
    assert words in line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.json"]


def test_standard_input_is_named_in_messages(sample):
    count = len(bson.decode_all(sample, _cli.CODEC_OPTIONS))
    assert run("validate", stdin=sample).stdout.decode().startswith(f"<stdin>: {count} documents")
    line = one_error_line(run("validate", "-", stdin=sample[:-1]))
    assert line.startswith("python -m bson: <stdin>: offset ")


# Parses, but a lone surrogate cannot be written as UTF-8: the failure comes from the encoder.
UNENCODABLE = b'{"\\ud800": 1}\n'


@pytest.mark.parametrize(
    ("bad", "why"),
    [
        (UNENCODABLE, "'utf-8' codec can't encode"),
        (b"[1]\n", "a document must be a JSON object"),
    ],
    ids=["unencodable", "not-a-document"],
)
def test_load_in_batches_writes_every_document_before_a_bad_line(bad, why):
    # Past the first batch, and a bad line inside the second.
    lines = [b'{"n": %d}\n' % n for n in range(2500)]
    lines[1499] = bad
    result = run("load", stdin=b"".join(lines))
    assert f"<stdin>:1500: {why}" in one_error_line(result)
    assert bson.decode_all(result.stdout) == [{"n": n} for n in range(1499)]
    whole = run("load", stdin=b"".join(lines[:1499] + lines[1500:]))
    assert whole.stdout == b"".join(bson.encode({"n": n}) for n in range(2500) if n != 1499)


def test_load_skips_blank_lines():
    result = run("load", stdin=b'\n{"a": 1}\n   \n{"b": {"$numberLong": "2"}}')
    assert result.returncode == 0, result.stderr
    assert bson.decode_all(result.stdout) == [{"a": 1}, {"b": 2}]


@pytest.mark.parametrize(
    "args",
    [["dump", "missing.bson"], ["validate", "missing.bson"], ["load", "missing.json"]],
    ids=["dump", "validate", "load"],
)
def test_missing_input_is_one_line(tmp_path, args):
    line = one_error_line(run(*args, cwd=tmp_path))
    assert line == f"python -m bson: {args[1]}: No such file or directory"


def test_output_into_a_missing_folder_is_one_line(tmp_path):
    line = one_error_line(run("dump", "-o", "no/such/dir/out.json", SAMPLE, cwd=tmp_path))
    assert "no/such/dir/out.json: No such file or directory" in line


# Output paths: what the path is stays what it is.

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
            [sys.executable, "-P", "-m", "bson", "dump", "-o", str(name), str(SAMPLE)],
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


def test_usage_errors_exit_2():
    result = run()
    assert result.returncode == 2
    assert b"usage: python -m bson" in result.stderr
    assert run("frobnicate").returncode == 2


def test_a_closed_pipe_ends_quietly(sample, tmp_path):
    big = tmp_path / "big.bson"
    big.write_bytes(sample * 2000)
    process = subprocess.Popen(
        [sys.executable, "-P", "-m", "bson", "dump", str(big)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdout.readline().startswith(b"{")
    process.stdout.close()
    stderr = process.stderr.read()
    process.stderr.close()
    assert process.wait(timeout=120) == 1
    assert stderr == b""


# In-process: the terminal test and the optional library are stood in for.


class FakeBar:
    made = []

    def __init__(self, **options):
        self.options = options
        self.count = 0
        self.closed = False
        FakeBar.made.append(self)

    def update(self, n):
        self.count += n

    def close(self):
        self.closed = True


class StandardError(io.StringIO):
    """Standard error as a terminal."""

    def isatty(self):
        return True


@pytest.fixture
def terminal(monkeypatch):
    """Standard error is a terminal, the size threshold is dropped, and a fake library is there.

    Call it at the start of the test: the capture of standard error is set up again between a
    fixture and its test."""
    FakeBar.made = []

    def patch():
        monkeypatch.setattr(sys, "stderr", StandardError())
        monkeypatch.setattr(_cli, "PROGRESS_MIN_BYTES", 0)
        monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
        return monkeypatch

    return patch


@pytest.mark.parametrize("command", ["dump", "validate"])
def test_progress_counts_the_bytes_on_a_terminal(terminal, sample, command, capsys):
    terminal()
    assert _cli.main([command, str(SAMPLE)]) == 0
    (bar,) = FakeBar.made
    assert bar.count == bar.options["total"] == len(sample)
    assert bar.options["file"] is sys.stderr
    assert bar.closed


def test_progress_closes_on_failure(terminal, sample, tmp_path):
    terminal()
    data, _, _ = corrupt("unknown-type", sample)
    (tmp_path / "bad.bson").write_bytes(data)
    assert _cli.main(["validate", str(tmp_path / "bad.bson")]) == 1
    (bar,) = FakeBar.made
    assert bar.closed


def test_no_progress_without_the_library(terminal):
    terminal().setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    assert _cli.main(["validate", str(SAMPLE)]) == 0
    assert sys.stderr.getvalue() == ""


def test_no_progress_off_a_terminal_or_on_short_inputs(terminal):
    patched = terminal()
    patched.setattr(sys, "stderr", io.StringIO())
    assert _cli.main(["validate", str(SAMPLE)]) == 0
    patched.setattr(sys, "stderr", StandardError())
    patched.setattr(_cli, "PROGRESS_MIN_BYTES", SAMPLE.stat().st_size + 1)
    assert _cli.main(["validate", str(SAMPLE)]) == 0
    assert FakeBar.made == []


def test_load_will_not_write_binary_to_a_terminal(monkeypatch, capsys):
    monkeypatch.setattr(sys.stdout, "isatty", lambda: True)
    assert _cli.main(["load", str(SAMPLE)]) == 1
    assert "redirect standard output or use --output FILE" in capsys.readouterr().err


def test_dump_matches_json_util(sample):
    """The command is json_util over the decoder, with datetimes kept as milliseconds."""
    options = json_util.JSONOptions(json_util.JSONMode.CANONICAL, _cli.CODEC_OPTIONS)
    expected = "".join(
        json_util.dumps(doc, options, ensure_ascii=False) + "\n"
        for doc in bson.decode_all(sample, _cli.CODEC_OPTIONS)
    )
    assert run("dump", "--canonical", SAMPLE).stdout.decode() == expected
