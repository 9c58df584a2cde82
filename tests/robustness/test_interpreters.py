"""The module in sub-interpreters: those that share the main interpreter lock import it and get
a state of their own; those with a lock of their own are refused; making, using and destroying
them over and over leaves nothing behind.

Every case runs in a child process, so that a crash fails the case instead of the run.
"""

import textwrap

import pytest

from support import run_python
from support.threads import SANITIZED

_interpreters = pytest.importorskip("_interpreters")

# The configurations that share the lock: the legacy one, and the strictest one that still
# shares it (its own object allocator, the multi-interpreter extension check on).
SHARED_LOCK = {
    "legacy": "_interpreters.new_config('legacy')",
    "isolated-shared-lock": "_interpreters.new_config('isolated', gil='shared')",
}
OWN_LOCK = {
    "isolated": "_interpreters.new_config('isolated')",
    "default": "_interpreters.new_config('default')",
}

PRELUDE = '''
import _interpreters, gc, os, sys, textwrap, threading
import bson
from bson import ObjectId

def run(interp, code, **shared):
    """Runs `code` in the interpreter; its exception becomes a RuntimeError here."""
    error = _interpreters.exec(interp, textwrap.dedent(code), shared)
    if error is not None:
        raise RuntimeError(error.errdisplay or error.formatted)

def expected(tag):
    """What USE encodes in an interpreter whose tag is `tag`."""
    return bson.encode({"p": f"{tag}:3", "n": 2, "o": ObjectId(b"0123456789ab"), "l": 2**40})
'''


def run_child(body, timeout=300):
    """Runs the prelude and `body` in a child interpreter process; its standard output."""
    return run_python(PRELUDE + textwrap.dedent(body), timeout=timeout)


# What each sub-interpreter runs: its own codec for its own Point class, the values checked
# against those the main interpreter expects, and the classes the module hands back checked to
# be the ones of the interpreter it runs in.
USE = '''
import bson, bson.errors, bson.objectid, bson.int64
from bson import CodecOptions, ObjectId, TypeCodec, TypeRegistry

class Point:
    def __init__(self, x):
        self.x = x

class PointCodec(TypeCodec):
    python_type = Point
    bson_type = int
    def transform_python(self, value):
        return f"{tag}:{value.x}"
    def transform_bson(self, value):
        return value * factor

options = CodecOptions(type_registry=TypeRegistry([PointCodec()]))
data = bson.encode({"p": Point(3), "n": 2, "o": ObjectId(b"0123456789ab"), "l": 2**40},
                   codec_options=options)
assert data == expected, (data, expected)
back = bson.decode(data, options)
assert back["p"] == f"{tag}:3" and back["n"] == 2 * factor, back
plain = bson.decode(data)
assert type(plain["o"]) is bson.objectid.ObjectId
assert type(plain["l"]) is bson.int64.Int64 and plain["l"] == 2**40
try:
    bson.decode(data[:-1])
except bson.errors.InvalidBSON:
    pass
else:
    raise AssertionError("no InvalidBSON")
'''

@pytest.mark.parametrize("config", SHARED_LOCK.values(), ids=SHARED_LOCK.keys())
def test_interpreters_that_share_the_lock_each_get_a_state_of_their_own(config):
    out = run_child(
        f"""
        config = {config}
        USE = {USE!r}
        interps = [_interpreters.create(config) for _ in range(3)]
        order = [0, 1, 2, 2, 0, 1]
        for n in order:
            run(interps[n], USE, tag=f"i{{n}}", factor=n + 10, expected=expected(f"i{{n}}"))
            assert bson.decode(bson.encode({{"m": [1]}})) == {{"m": [1]}}
        _interpreters.destroy(interps.pop(1))
        for n, interp in enumerate(interps):
            run(interp, USE, tag="again", factor=3, expected=expected("again"))
        for interp in interps:
            _interpreters.destroy(interp)
        exec(USE, {{"tag": "main", "factor": 1, "expected": expected("main")}})
        print("ok")
        """
    )
    assert out.split() == ["ok"]


@pytest.mark.parametrize("config", OWN_LOCK.values(), ids=OWN_LOCK.keys())
def test_interpreters_with_their_own_lock_are_refused(config):
    out = run_child(
        f"""
        interp = _interpreters.create({config})
        run(interp, '''
        try:
            import bson._quern
        except ImportError as error:
            assert "does not support loading in subinterpreters" in str(error), error
            print("refused", flush=True)
        else:
            raise AssertionError("imported")
        ''')
        _interpreters.destroy(interp)
        assert bson.decode(bson.encode({{"a": 1}})) == {{"a": 1}}
        print("ok")
        """
    )
    assert out.split() == ["refused", "ok"]


# A stand-in for the native module, so that the same loop without it measures what the
# interpreter itself keeps of each sub-interpreter.
STUB = '''
import sys, types

def native(*args):
    # As the module's set-up functions: the Python functions given, made native (here: kept).
    functions = tuple(a for a in args if isinstance(a, types.FunctionType))
    return functions[0] if len(functions) == 1 else functions

stub = types.ModuleType("bson._quern")
stub.__getattr__ = lambda name: native if name.startswith("_native") else (lambda *args: None)
sys.modules["bson._quern"] = stub
import bson
'''

LOOPS = 50


@pytest.mark.slow
@pytest.mark.parametrize("config", SHARED_LOCK.values(), ids=SHARED_LOCK.keys())
def test_making_using_and_destroying_in_a_loop_leaves_nothing_behind(config):
    # Where the interpreter shares the main object allocator its blocks count in the main
    # interpreter's figure; where it has its own, only resident memory shows what stays.
    out = run_child(
        f"""
        config = {config}
        legacy = config.use_main_obmalloc
        USE = {USE!r}
        STUB = {STUB!r}

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def loop(code, **shared):
            marks = []
            for n in range({LOOPS}):
                interp = _interpreters.create(config)
                run(interp, code, **shared)
                _interpreters.destroy(interp)
                if n in (9, {LOOPS} - 1):
                    gc.collect()
                    marks.append(sys.getallocatedblocks() if legacy else resident())
            return (marks[1] - marks[0]) / ({LOOPS} - 10)

        real = loop(USE, tag="t", factor=2, expected=expected("t"))
        stub = loop(STUB)
        assert bson.decode(bson.encode({{"a": [1]}})) == {{"a": [1]}}
        print(real, stub)
        """
    )
    real, stub = map(float, out.split())
    if SANITIZED or (real == 0 and stub == 0):
        return  # the loop ran clean; the figures mean nothing without the interpreter's allocator
    # Per interpreter: blocks where the allocator is shared, bytes of resident memory where not.
    allowed = 50 if "legacy" in config else 256 * 1024
    assert real - stub <= allowed, (real, stub)


# Threads in a sub-interpreter, each checking a workload of that interpreter's own.
THREADED = '''
from support.workload import Workload, run_threads
workload = Workload(tag)
run_threads([lambda: workload.check(rounds)] * count)
'''


@pytest.mark.slow
def test_threads_of_several_interpreters_at_once():
    # Main-interpreter threads and the threads of two sub-interpreters, one of each kind that
    # shares the lock, all yielding the lock to one another mid-call. The encoder's scratch
    # area is the one thing of the process they all meet.
    rounds = 1 if SANITIZED else 3
    out = run_child(
        f"""
        from support.workload import Workload, run_threads
        sys.setswitchinterval(1e-6)
        THREADED = {THREADED!r}
        configs = [{", ".join(SHARED_LOCK.values())}]
        interps = [_interpreters.create(config) for config in configs]
        workload = Workload("main")
        def sub(n, interp):
            run(interp, THREADED, tag=f"sub-{{n}}", rounds={rounds}, count=3)
        run_threads(
            [lambda: workload.check({rounds})] * 4
            + [lambda n=n, interp=interp: sub(n, interp) for n, interp in enumerate(interps)]
        )
        for interp in interps:
            _interpreters.destroy(interp)
        print("ok", workload.meter.peak >= 2)
        """
    )
    assert out.split() == ["ok", "True"]


@pytest.mark.parametrize("size", [100, 3_000_000], ids=["small", "past-scratch"])
@pytest.mark.parametrize("config", SHARED_LOCK.values(), ids=SHARED_LOCK.keys())
def test_an_encoding_in_a_sub_interpreter_from_inside_an_encoding(config, size):
    # The main interpreter's encoding is half written (in the scratch area, for a small
    # document) when its fallback encoder has a sub-interpreter encode a document of its own.
    out = run_child(
        f"""
        from bson import CodecOptions, TypeRegistry
        interp = _interpreters.create({config})
        inner_text = "i" * {size}
        INNER = '''
        import bson
        data = bson.encode({{"inner": text}})
        assert data == expected, len(data)
        '''
        class A:
            pass
        def fallback(value):
            run(interp, INNER, text=inner_text, expected=bson.encode({{"inner": inner_text}}))
            return "replaced"
        options = CodecOptions(type_registry=TypeRegistry(fallback_encoder=fallback))
        outer = {{"a": "o" * 1000, "v": A(), "b": "p" * 1000}}
        got = bson.encode(outer, codec_options=options)
        assert got == bson.encode({{**outer, "v": "replaced"}}), len(got)
        _interpreters.destroy(interp)
        print("ok")
        """
    )
    assert out.split() == ["ok"]
