"""The inputs of `python -m bson` as other programs leave them: every byte is read, or the
command fails."""

import os
import subprocess
import threading
import time

import pytest

from support import PYTHON
from support.cli import run

LINES = b'{"a": 1}\n{"b": "two"}\n'


@pytest.mark.parametrize(
    "command",
    [
        ["dump"],
        ["validate"],
        ["load"],
        ["convert", "-", "out.ndjson"],
        ["convert", "-", "out.parquet"],
    ],
    ids=["dump", "validate", "load", "convert-ndjson", "convert-parquet"],
)
def test_a_non_blocking_standard_input_is_waited_for(sample, tmp_path, command):
    # Left non-blocking by a program that shares it: "no data yet" is not the end of the input.
    data = LINES if command == ["load"] else sample
    read, write = os.pipe()
    os.set_blocking(read, False)
    process = subprocess.Popen(
        [*PYTHON, "-m", "bson", *command],
        stdin=read,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=tmp_path,
    )
    os.close(read)

    def feed():
        with os.fdopen(write, "wb") as pipe:
            for part in (data[:5], data[5:]):
                time.sleep(0.2)
                pipe.write(part)
                pipe.flush()

    feeder = threading.Thread(target=feed)
    feeder.start()
    out, err = process.communicate(timeout=120)
    feeder.join()
    assert process.returncode == 0, err
    # The same as from a blocking pipe.
    (tmp_path / "blocking").mkdir()
    expected = run(*command, stdin=data, cwd=tmp_path / "blocking")
    assert expected.returncode == 0, expected.stderr
    assert out == expected.stdout
    if command[0] == "convert":
        made = command[2]
        assert (tmp_path / made).read_bytes() == (tmp_path / "blocking" / made).read_bytes()


# A pipe fed without end: the bytes of its argument (in hex), then 0xff bytes.
ENDLESS_WRITER = (
    "import sys\nsys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))\n"
    "while True: sys.stdout.buffer.write(b'\\xff' * (1 << 20))"
)
VALID = b"\x05\x00\x00\x00\x00"


@pytest.mark.parametrize(
    "source, head, message",
    [
        (
            "/dev/zero",
            None,
            "/dev/zero: invalid BSON in document 0 at byte 0: invalid document size",
        ),
        ("-", "", "<stdin>: invalid BSON in document 0 at byte 0: invalid document size"),
        # A length past the first chunk: the last byte is checked once the document is whole.
        (
            "-",
            (VALID * 2 + b"\x00\x00\x20\x00").hex(),
            "<stdin>: invalid BSON in document 2 at byte 10: bad eoo",
        ),
        (
            "-",
            (VALID + b"\x07\x00\x00\x00\x00\x00\x01").hex(),
            "<stdin>: invalid BSON in document 1 at byte 5: bad eoo",
        ),
    ],
    ids=["device", "garbage-pipe", "long-document", "short-document"],
)
@pytest.mark.parametrize("output", ["out.parquet"])
def test_an_endless_bad_input_fails_at_its_first_bad_document(
    tmp_path, source, head, message, output, options=()
):
    # Copied to a temporary file before it is read: each frame is checked on the way, so that
    # the copy stops at the first bad document rather than filling TMPDIR. The file size limit
    # keeps a copy that does not stop from filling the disk: it fails with another message.
    import resource

    spool = tmp_path / "spool"
    spool.mkdir()
    feeder = None
    if head is not None:
        feeder = subprocess.Popen(
            [*PYTHON, "-c", ENDLESS_WRITER, head], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
    limit = 256 * 1024 * 1024
    try:
        result = subprocess.run(
            [*PYTHON, "-m", "bson", "convert", *options, source, output],
            stdin=feeder.stdout if feeder else subprocess.DEVNULL,
            capture_output=True,
            cwd=tmp_path,
            env={**os.environ, "TMPDIR": str(spool)},
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)),
            timeout=120,
        )
    finally:
        if feeder is not None:
            feeder.kill()
            feeder.wait()
            feeder.stdout.close()
    assert result.returncode == 1, result
    assert result.stderr.decode().splitlines() == [f"python -m bson: {message}"]
    assert not (tmp_path / output).exists()
    assert list(spool.iterdir()) == []


@pytest.mark.parametrize(
    "form, source, head, message",
    [
        ("parquet", "/dev/zero", None, "/dev/zero: not a Parquet file (no PAR1 at its start)"),
        ("parquet", "-", "", "<stdin>: not a Parquet file (no PAR1 at its start)"),
        ("ipc", "/dev/zero", None, "/dev/zero: not an Arrow IPC file or stream"),
        ("ipc", "-", "", "<stdin>: not an Arrow IPC file or stream"),
    ],
)
def test_an_endless_input_that_is_not_parquet_or_ipc_fails_at_once(
    tmp_path, form, source, head, message
):
    # Their readers seek, so a one-shot input is copied first: its first bytes are checked on
    # the way.
    test_an_endless_bad_input_fails_at_its_first_bad_document(
        tmp_path, source, head, message, "out.bson", ("--from", form)
    )
