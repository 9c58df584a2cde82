"""Builds and loads tests/support/native/sibling.c, a native module that uses the capsule table."""

import importlib.util
import pathlib
import shutil
import subprocess
import sysconfig

import bson._quern as quern

from support import ROOT

HERE = pathlib.Path(__file__).parent


def build(out_dir):
    """The sibling module, compiled into `out_dir` against the installed native module."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise RuntimeError("a C compiler is needed to build the sibling test module")
    target = pathlib.Path(out_dir) / ("sibling" + sysconfig.get_config_var("EXT_SUFFIX"))
    quern_so = pathlib.Path(quern.__file__)
    subprocess.run(
        [
            compiler, "-std=c11", "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", "-Werror",
            "-I", str(ROOT / "include"), "-I", sysconfig.get_paths()["include"],
            str(HERE / "native" / "sibling.c"), "-o", str(target),
            # The buffer unit is exported by the native module's shared object itself.
            "-L", str(quern_so.parent), "-l:" + quern_so.name, "-Wl,-rpath," + str(quern_so.parent),
        ],
        check=True,
    )
    spec = importlib.util.spec_from_file_location("sibling", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
