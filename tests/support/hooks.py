"""The test hooks: functions of bson._quern that only the test builds have (QUERN_TEST_HOOKS).

The suite also runs against the wheel, which is built without them: a test that needs one asks
for it here and is skipped there.
"""

import pytest

import bson._quern as _quern

NAMES = ("_arrow_test_capsules", "_arrow_validate")


def hook(name):
    """The hook `name`; skips the calling test in a build without the hooks."""
    function = getattr(_quern, name, None)
    if function is None:
        pytest.skip(f"{name} is a test hook, and this build has none (QUERN_TEST_HOOKS off)")
    return function
