"""The structure drawn from the code: includes that keep to the layer order and close no circle,
and Python modules that do not import each other (scripts/check_layers.py)."""

import sys

from support import ROOT

sys.path.insert(0, str(ROOT / "scripts"))

import check_layers  # noqa: E402


def test_includes_keep_to_the_layers():
    assert check_layers.problems(check_layers.graph()) == []


def test_python_modules_import_no_circle():
    assert check_layers.circles(check_layers.python_imports()) == []


def test_the_check_sees_an_arrow_up_and_a_circle():
    edges = {"base/a.h": ["arrow/read/b.h"], "arrow/read/b.h": ["base/a.h"]}
    assert check_layers.problems(edges) == [
        "base/a.h -> arrow/read/b.h: runs up (base to arrow/read)",
        "circle: base/a.h -> arrow/read/b.h -> base/a.h",
    ]
