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


RUNNING = f"{sys.version_info[0]}.{sys.version_info[1]}"


def mypy(*targets, cwd=ROOT, version=RUNNING):
    """Strict mypy on the targets, for the version that runs the suite unless told another."""
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    cache = "mypy-cache-" + (RUNNING if version == RUNNING else f"{RUNNING}-for-{version}")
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
            version,
            "--cache-dir",
            str(ROOT / "build" / cache),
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


# A user's script: the results typed from the arguments (a sink given or not, the codec options'
# document class) check as such.
USER_SCRIPT = """
import io
from collections import OrderedDict
from collections.abc import Iterator, Mapping
from typing import Any

from typing_extensions import assert_type

import bson
import bson.arrow
from bson import DEFAULT_CODEC_OPTIONS, SON, CodecOptions, RawBSONDocument
from bson.json_util import JSONOptions, loads
from bson.raw_bson import DEFAULT_RAW_BSON_OPTIONS

def table() -> Any: ...

class Doc(dict[str, int]): ...

data: bytes = bson.encode({"a": 1})
written: bytes = bson.arrow.write(table())
nothing: None = bson.arrow.write(table(), io.BytesIO())

plain = CodecOptions(tz_aware=True)
son = CodecOptions(document_class=SON)
raw = CodecOptions(document_class=RawBSONDocument)
assert_type(DEFAULT_CODEC_OPTIONS, CodecOptions[dict[str, Any]])
assert_type(plain, CodecOptions[dict[str, Any]])
assert_type(son, CodecOptions[SON[str, Any]])
assert_type(CodecOptions(SON, True), CodecOptions[SON[str, Any]])
assert_type(raw, CodecOptions[RawBSONDocument])
assert_type(DEFAULT_RAW_BSON_OPTIONS, CodecOptions[RawBSONDocument])
assert_type(CodecOptions(document_class=Doc), CodecOptions[Doc])
assert_type(CodecOptions(document_class=OrderedDict), CodecOptions[OrderedDict[Any, Any]])
assert_type(son.document_class, type[SON[str, Any]])

assert_type(son.with_options(tz_aware=True), CodecOptions[SON[str, Any]])
assert_type(plain.with_options(document_class=SON), CodecOptions[SON[str, Any]])
assert_type(son.with_options(document_class=RawBSONDocument), CodecOptions[RawBSONDocument])
assert_type(son.with_options(document_class=Doc, tz_aware=False), CodecOptions[Doc])
assert_type(son.with_options(document_class=None), CodecOptions[dict[str, Any]])
assert_type(son._replace(tz_aware=False), CodecOptions[SON[str, Any]])

assert_type(bson.decode(data), dict[str, Any])
assert_type(bson.decode(data, son), SON[str, Any])
assert_type(bson.decode(data, codec_options=raw), RawBSONDocument)
assert_type(bson.decode(memoryview(data), CodecOptions(document_class=Doc)), Doc)
assert_type(bson.decode_all(data), list[dict[str, Any]])
assert_type(bson.decode_all(data, son), list[SON[str, Any]])
assert_type(bson.decode_iter(data), Iterator[dict[str, Any]])
assert_type(bson.decode_iter(data, raw), Iterator[RawBSONDocument])
assert_type(bson.decode_file_iter(io.BytesIO(data)), Iterator[dict[str, Any]])
assert_type(bson.decode_file_iter(io.BytesIO(data), son), Iterator[SON[str, Any]])

# A bare CodecOptions is the default options' type; options for other documents serve where
# options for any mapping are asked for.
default_only: CodecOptions = plain
any_mapping: list[CodecOptions[Mapping[str, Any]]] = [plain, son, raw]
bson.encode({"a": 1}, codec_options=raw)

def from_config(config: dict[str, Any], document_class: Any) -> None:
    # Options built from untyped values go everywhere options are taken.
    options: CodecOptions[Any] = CodecOptions(**config)
    assert_type(bson.decode(data, CodecOptions(document_class)), Any)
    bson.decode_all(data, options.with_options(**config))
    JSONOptions(codec_options=options)

assert_type(loads("[1]", JSONOptions(codec_options=son)), Any)
"""


@pytest.mark.slow
@pytest.mark.parametrize("version", sorted({"3.10", RUNNING, "3.15"}))
def test_strict_mypy_passes_on_a_user_script(tmp_path, version):
    script = tmp_path / "user_script.py"
    script.write_text(USER_SCRIPT, encoding="utf-8")
    result = mypy(script, version=version)
    assert result.returncode == 0, result.stdout + result.stderr


# Misuses strict mypy refuses: each line is an error (most also fail at runtime).
MISUSES = [
    "CodecOptions(document_class=list)",
    "DEFAULT_CODEC_OPTIONS.with_options(tz_awre=True)",
    "DEFAULT_CODEC_OPTIONS.with_options(tz_aware='yes')",
    "RawBSONDocument(data, DEFAULT_CODEC_OPTIONS)",
    "son_document: SON[str, Any] = bson.decode(data)",
    "raw_document: RawBSONDocument = bson.decode(data, CodecOptions(document_class=SON))",
    "dict_options: CodecOptions = CodecOptions(document_class=RawBSONDocument)",
    "bson.decode(data, None)",
]


@pytest.mark.slow
def test_strict_mypy_refuses_misused_codec_options(tmp_path):
    head = [
        "from typing import Any",
        "import bson",
        "from bson import DEFAULT_CODEC_OPTIONS, SON, CodecOptions, RawBSONDocument",
        "data = bson.encode({})",
    ]
    script = tmp_path / "misuses.py"
    script.write_text("\n".join(head + MISUSES) + "\n", encoding="utf-8")
    result = mypy(script)
    flagged = {int(n) for n in re.findall(r"^[^:]*misuses\.py:(\d+): error", result.stdout, re.M)}
    missed = [line for n, line in enumerate(MISUSES, len(head) + 1) if n not in flagged]
    assert not missed and result.returncode == 1, result.stdout + result.stderr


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
