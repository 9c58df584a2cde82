"""The module in sub-interpreters made through the older module of 3.10 to 3.12 (3.13 and later:
test_interpreters.py): one that shares the main interpreter lock imports it and codes values;
one with a lock of its own (3.12 on) is refused with ImportError. Each case runs in a child
process, so that a crash fails the case instead of the run."""

import sys

import pytest

from support import run_python

pytestmark = pytest.mark.skipif(
    not (3, 10) <= sys.version_info < (3, 13), reason="3.13 and later: test_interpreters.py"
)

CHILD = """
import _xxsubinterpreters as interpreters
USE = '''
import bson
from bson import ObjectId
value = {"o": ObjectId(b"0123456789ab"), "l": [1, 2**40, "x"], "d": {"n": None}}
assert bson.decode(bson.encode(value)) == value
'''
for isolated in CASES:
    for _ in range(3):  # made, used and destroyed again and again
        interp = interpreters.create(isolated=isolated)
        try:
            interpreters.run_string(interp, USE)
            print("ok")
        except interpreters.RunFailedError as error:
            print(str(error).splitlines()[0])
        finally:
            interpreters.destroy(interp)
"""


def test_an_interpreter_sharing_the_lock_imports_and_codes():
    assert run_python(CHILD.replace("CASES", "(False,)")).split() == ["ok"] * 3


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters of their own lock: 3.12 on")
def test_an_interpreter_with_its_own_lock_is_refused():
    lines = run_python(CHILD.replace("CASES", "(True,)")).splitlines()
    refused = all(line.startswith("<class 'ImportError'>") for line in lines)
    assert len(lines) == 3 and refused, lines
