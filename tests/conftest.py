"""Fixtures shared by every test folder. Helpers that are not fixtures live in `support`."""

import fcntl

import pytest

from support import sibling as sibling_module
from support.cli import SAMPLE


@pytest.fixture(scope="session")
def sibling(tmp_path_factory):
    """A native module built against the capsule table (support/native/sibling.c)."""
    return sibling_module.build(tmp_path_factory.mktemp("sibling"))


@pytest.fixture(scope="session")
def sample():
    """The bytes of data/sample.bson, one document of every type, then sensor readings."""
    return SAMPLE.read_bytes()


@pytest.fixture(autouse=True)
def _one_gigabyte_test_at_a_time(request, tmp_path_factory):
    """Tests that hold gigabytes take a lock shared by every test process, so that however the
    processes share the work, two of them never hold their gigabytes at once."""
    if request.node.get_closest_marker("bigmem") is None:
        yield
        return
    # The base folder's parent is the one folder that all the test processes of a run share.
    lock = tmp_path_factory.getbasetemp().parent / "bigmem.lock"
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        yield


def _long(item):
    """Long by its marker or its folder; the gigabyte bounds keep their place (see below)."""
    if item.get_closest_marker("bigmem"):
        return False
    return item.get_closest_marker("slow") is not None or item.path.parent.name in LONG_FOLDERS


LONG_FOLDERS = ("property", "leaks")


def pytest_collection_modifyitems(items):
    """Long tests spread evenly through the order, the rest keeping theirs: each test process
    then meets its share of them early instead of one process meeting a run of them at the
    end. Tests that hold gigabytes are left together, so that one process holds them at a time."""
    long = [item for item in items if _long(item)]
    short = [item for item in items if not _long(item)]
    if not long or not short:
        return

    def spread(group):
        return [(n * len(items) / len(group), item) for n, item in enumerate(group)]

    items[:] = [item for _, item in sorted(spread(long) + spread(short), key=lambda pair: pair[0])]
