"""Fixtures shared by every test folder. Helpers that are not fixtures live in `support`."""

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
