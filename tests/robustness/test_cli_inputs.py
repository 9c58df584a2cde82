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
