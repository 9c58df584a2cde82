"""Helpers the tests share, imported from any test folder as `from support.bsonbytes import doc`
(the pytest configuration puts tests/ on the import path)."""

import os
import pathlib

TESTS = pathlib.Path(__file__).resolve().parent.parent
ROOT = TESTS.parent


def child_env(**extra):
    """The environment for a child interpreter that imports `support` as the tests do."""
    path = [str(TESTS), *filter(None, [os.environ.get("PYTHONPATH")])]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path), **extra}
