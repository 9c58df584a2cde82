"""The fuzzer's entry point: `python fuzz/fuzz_quern.py TARGET [libFuzzer flags] [corpus dirs]`.

Runs one target of targets.py under atheris' libFuzzer. Coverage comes from the module's own
instrumentation (a build with QUERN_FUZZ), so the Python code is not instrumented. Run it through
fuzz/run.sh, which preloads the sanitizer runtime and sets the interpreter's allocator to malloc.
"""

import os
import sys

import atheris

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import targets  # noqa: E402  (after the path is set)

if len(sys.argv) < 2 or sys.argv[1] not in targets.TARGETS:
    sys.exit(f"usage: {sys.argv[0]} {{{','.join(targets.TARGETS)}}} [libFuzzer flags] [dirs]")
target = targets.TARGETS[sys.argv[1]]
# libFuzzer runs its argv[0] again for -merge and -fork: run.sh makes a wrapper that does.
atheris.Setup([os.environ.get("FUZZ_SELF", sys.argv[0]), *sys.argv[2:]], target)
atheris.Fuzz()
