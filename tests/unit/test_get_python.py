"""scripts/get_python.sh and find_python.sh: an interpreter that get_python.sh fetched (where this
machine has one) runs, starts itself again through sys.executable, makes venvs and builds
extensions against its own headers; neither script takes a version it does not serve."""

import subprocess
import sys
import sysconfig

import pytest

from support import ROOT

FETCHED = ["3.14", "3.15"]


def fetched(version):
    prefix = ROOT / ".pythons" / version
    if not (prefix / ".complete").is_file():
        pytest.skip(f"scripts/get_python.sh {version} has not run on this machine")
    return prefix / "usr" / "bin" / f"python{version}"


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)


EXTENSION = """
#include <Python.h>
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "probe", NULL, -1, NULL};
PyMODINIT_FUNC PyInit_probe(void) { return PyModule_Create(&module); }
"""


@pytest.mark.parametrize("version", FETCHED)
def test_a_fetched_interpreter_runs_makes_venvs_and_builds_extensions(version, tmp_path):
    python = fetched(version)
    child = "import subprocess as s, sys; print(s.check_output([sys.executable, '-V'], text=True))"
    result = run(str(python), "-c", child)
    assert result.returncode == 0 and result.stdout.startswith(f"Python {version}."), result

    venv = tmp_path / "venv"
    assert run(str(python), "-m", "venv", "--without-pip", str(venv)).returncode == 0
    in_venv = "import sys; assert sys.prefix != sys.base_prefix"
    assert run(str(venv / "bin" / "python"), "-c", in_venv).returncode == 0

    include = run(str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['include'])")
    assert include.stdout.strip().startswith(str(ROOT / ".pythons" / version))
    source = tmp_path / "probe.c"
    source.write_text(EXTENSION, encoding="utf-8")
    suffix = run(str(python), "-c", "import sysconfig as s; print(s.get_config_var('EXT_SUFFIX'))")
    built = tmp_path / f"probe{suffix.stdout.strip()}"
    compiler = sysconfig.get_config_var("CC").split()[0] if sysconfig.get_config_var("CC") else "cc"
    headers = f"-I{include.stdout.strip()}"
    compiled = run(compiler, "-shared", "-fPIC", headers, "-o", str(built), str(source))
    assert compiled.returncode == 0, compiled.stderr
    imported = run(str(python), "-c", "import probe; print(probe.__name__)", cwd=tmp_path)
    assert imported.stdout.strip() == "probe", imported.stderr


@pytest.mark.parametrize(
    ("script", "version"),
    [("get_python.sh", "3.13"), ("get_python.sh", "3.9"), ("find_python.sh", "three")],
)
def test_a_version_not_served_is_refused(script, version):
    result = run("sh", str(ROOT / "scripts" / script), version)
    assert result.returncode == 2 and version in result.stderr, result


def test_find_python_finds_the_running_version():
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    result = run("sh", str(ROOT / "scripts" / "find_python.sh"), version)
    assert result.returncode == 0, result.stderr
    found = run(result.stdout.strip(), "-c", "import sys; print(sys.version_info[:2])")
    assert found.stdout.strip() == str(sys.version_info[:2])
