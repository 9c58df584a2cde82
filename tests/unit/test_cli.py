"""The `python -m bson` command: dump, load, validate, its errors and its progress display."""

import io
import json
import os
import struct
import subprocess
import sys
import types

import pytest

import bson
from bson import _cli, _streams, json_util

from support import PYTHON, ROOT
from support.cli import SAMPLE, one_error_line, run


def offsets(data):
    found, offset = [], 0
    while offset < len(data):
        found.append(offset)
        offset += struct.unpack_from("<i", data, offset)[0]
    return found


def test_sample_is_what_the_script_makes(tmp_path):
    out = tmp_path / "sample.bson"
    subprocess.run(
        [*PYTHON, str(ROOT / "scripts" / "make_sample.py"), str(out)],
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


def test_usage_errors_exit_2():
    result = run()
    assert result.returncode == 2
    assert b"usage: python -m bson" in result.stderr
    assert run("frobnicate").returncode == 2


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
        monkeypatch.setattr(_streams, "PROGRESS_MIN_BYTES", 0)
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
    patched.setattr(_streams, "PROGRESS_MIN_BYTES", SAMPLE.stat().st_size + 1)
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


def test_version_is_the_package_version():
    result = run("--version")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == f"bson {bson.__version__}\n"


def test_an_error_of_several_lines_is_reported_on_one(capsys, monkeypatch):
    def fail(args):
        raise ValueError("first\nsecond\r\nthird")

    monkeypatch.setattr(_cli, "run_validate", fail)
    assert _cli.main(["validate"]) == 1
    assert capsys.readouterr().err == "python -m bson: unexpected ValueError: first second third\n"
