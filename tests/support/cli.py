"""Running `python -m bson` as a user does, for the tests of the command."""

import subprocess
import sys

from support import PYTHON, ROOT

SAMPLE = ROOT / "data" / "sample.bson"


def run(*args, stdin=b"", cwd=None):
    """`stdin` is the bytes of a pipe, or a file to read standard input from."""
    feed = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
    # -P keeps a source checkout in the working folder from shadowing the installed package.
    return subprocess.run(
        [*PYTHON, "-m", "bson", *map(str, args)],
        **feed,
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


