"""The package as installed: what the suite imports and the version it reports."""

import pathlib
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

import bson

from support import ROOT


def test_suite_runs_against_the_installed_distribution():
    # The source folder must not shadow what was installed: the suite tests what ships.
    imported = pathlib.Path(bson.__file__).resolve()
    assert not imported.is_relative_to(ROOT / "python")
    installed = pathlib.Path(metadata.distribution("bson").locate_file("bson/__init__.py"))
    assert installed.resolve() == imported


def test_version_is_the_one_in_the_project_file():
    tomllib = pytest.importorskip("tomllib")  # 3.11 and later
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert bson.__version__ == metadata.version("bson") == project["version"]
    from bson import __version__

    assert __version__ is bson.__version__


def test_unknown_attributes_still_raise_attribute_error():
    assert not hasattr(bson, "__versions__")
    message = "^module 'bson' has no attribute 'no_such_name'$"
    with pytest.raises(AttributeError, match=message) as info:
        bson.no_such_name  # noqa: B018
    assert info.value.name == "no_such_name" and info.value.obj is bson


def test_version_without_metadata_and_import_cost(tmp_path):
    # A copy of the package with no metadata beside it, and no site directories on the path
    # (the working directory comes first).
    shutil.copytree(
        pathlib.Path(bson.__file__).parent,
        tmp_path / "bson",
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    code = (
        "import sys; import bson; "
        "print('importlib.metadata' in sys.modules, '__version__' in dir(bson), bson.__file__, "
        "bson.__version__)"
    )
    out = subprocess.check_output([sys.executable, "-S", "-c", code], cwd=tmp_path, timeout=120)
    loaded_metadata, listed, path, version = out.decode().split()
    # Importing the package does not pay for the metadata machinery, yet lists the version.
    assert (loaded_metadata, listed) == ("False", "True")
    assert pathlib.Path(path).is_relative_to(tmp_path)
    assert version == "0+unknown"


def test_the_checkout_does_not_shadow_the_installed_package():
    # From the repository root, with the working directory first on the path, as a newcomer
    # runs it: the installed package (with its native module) is the one found.
    result = subprocess.run(
        [sys.executable, "-m", "bson", "--help"],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "usage:" in result.stdout
