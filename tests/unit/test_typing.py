"""The type information ships and holds: strict mypy passes on the package and on the
README's examples, and the examples run."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from support import PYTHON, ROOT

README = ROOT / "README.md"

# mypy's own compiled code is not what the sanitizer build looks at, and is slow under it.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="type checks do not run under ASan"
)


def readme_examples():
    text = README.read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.MULTILINE | re.DOTALL)


def mypy(*targets, cwd=ROOT):
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--strict",
            # Checked for the version that runs the suite: the package fits each one.
            "--python-version",
            f"{sys.version_info[0]}.{sys.version_info[1]}",
            "--cache-dir",
            str(ROOT / "build" / f"mypy-cache-{sys.version_info[0]}.{sys.version_info[1]}"),
            "--no-error-summary",
            *map(str, targets),
        ],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=600,
    )


def test_stub_declares_every_name_of_the_module():
    stub = (ROOT / "python" / "bson" / "_quern.pyi").read_text()
    import bson._quern as quern

    from support.hooks import NAMES

    # The stub describes the installed module, which has no test hooks.
    public = {name for name in dir(quern) if name.startswith("_") and not name.startswith("__")}
    public -= set(NAMES)
    declared = set(re.findall(r"^(?:def )?(_\w+)", stub, flags=re.MULTILINE))
    assert declared == public


@pytest.mark.slow
def test_stub_matches_the_built_module(tmp_path):
    # From outside the checkout, so that the installed package (with its .so) is checked.
    result = subprocess.run(
        [*PYTHON, "-m", "mypy.stubtest", "bson._quern"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_package_ships_the_type_information(tmp_path):
    result = subprocess.run(
        [*PYTHON, "-c", "import bson, pathlib; print(pathlib.Path(bson.__file__).parent)"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        check=True,
    )
    installed = pathlib.Path(result.stdout.strip())
    assert (installed / "py.typed").is_file() and (installed / "_quern.pyi").is_file()


@pytest.mark.slow
def test_strict_mypy_passes_on_the_package():
    result = mypy("-p", "bson")
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.slow
def test_strict_mypy_passes_on_the_readme_examples(tmp_path):
    examples = readme_examples()
    assert examples
    files = []
    for number, code in enumerate(examples, 1):
        path = tmp_path / f"readme_example_{number}.py"
        path.write_text(code, encoding="utf-8")
        files.append(path)
    result = mypy(*files)
    assert result.returncode == 0, result.stdout + result.stderr


# A user's script: the results typed from the arguments (a sink given or not) check as such.
USER_SCRIPT = """
import io
from typing import Any

import bson
import bson.arrow

def table() -> Any: ...

data: bytes = bson.encode({"a": 1})
written: bytes = bson.arrow.write(table())
nothing: None = bson.arrow.write(table(), io.BytesIO())
"""


@pytest.mark.slow
def test_strict_mypy_passes_on_a_user_script(tmp_path):
    script = tmp_path / "user_script.py"
    script.write_text(USER_SCRIPT, encoding="utf-8")
    result = mypy(script)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("number", range(1, len(readme_examples()) + 1))
def test_readme_example_runs(tmp_path, number):
    code = readme_examples()[number - 1]
    result = subprocess.run(
        [*PYTHON, "-c", code],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
