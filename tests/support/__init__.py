"""Helpers the tests share, imported from any test folder as `from support.bsonbytes import doc`
(the pytest configuration puts tests/ on the import path)."""

import os
import pathlib
import subprocess
import sys
import textwrap

TESTS = pathlib.Path(__file__).resolve().parent.parent
ROOT = TESTS.parent

# This interpreter as a child command that leaves the working folder off its import path (-P,
# from 3.11; before that the tests' working folders hold nothing importable as `bson`).
PYTHON = [sys.executable, "-P"] if sys.version_info >= (3, 11) else [sys.executable]


def child_env(**extra):
    """The environment for a child interpreter that imports `support` as the tests do."""
    path = [str(TESTS), *filter(None, [os.environ.get("PYTHONPATH")])]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path), **extra}


def run_python(code, timeout=120):
    """Runs `code` (dedented) in a child interpreter, where a crash fails only the caller; its
    standard output. A failing child fails the caller with the end of its standard error."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=TESTS,
        env=child_env(),
        timeout=timeout,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout
