"""The child process of test_stack_depth: deep cases run on one kind of thread.

    python -m support.stack_child WHERE STACK_SIZE

WHERE is "main" (this process's main thread, whose stack the caller sizes with its resource
limit), "thread" (threading, with threading.stack_size(STACK_SIZE)), "c-thread" (a thread that C
code starts with pthread_create and a STACK_SIZE stack, entering Python through ctypes) or
"subinterpreter" (a sub-interpreter run on a "thread"). Prints one line per case, "id<TAB>outcome",
where the outcome is "ok" or "ExceptionClass: message". Every value is built, checked and freed on
the main thread: the interpreter's own deallocation of a deep value can outgrow a small stack.
"""

import ctypes
import sys
import textwrap
import threading

import bson
from bson import json_util
from bson.codec_options import CodecOptions, TypeDecoder, TypeEncoder, TypeRegistry

from support.bsonbytes import doc, el, i32
from support.nesting import depth_of, nested_bytes, nested_value

KINDS = ["documents", "arrays", "code-scopes"]
DEPTHS = [500, 2000, 5000, 20000, 100000]


class Wrapped:
    """Replaced by a fallback encoder; its replacement's custom encoder wraps it again."""


class Replacement:
    pass


class ReplacementEncoder(TypeEncoder):
    python_type = Replacement

    def transform_python(self, value):
        return Wrapped()


class SlowInt(TypeDecoder):
    """A custom decoder that runs Python at every level: the deepest frames between checks."""

    bson_type = int

    def transform_bson(self, value):
        return int(str(value))


# Alternating custom and fallback encoders never end by themselves: only the guard stops them.
CHAIN = CodecOptions(
    type_registry=TypeRegistry([ReplacementEncoder()], fallback_encoder=lambda v: Replacement())
)
DECODERS = CodecOptions(type_registry=TypeRegistry([SlowInt()]))


def nested_with_ints(depth):
    """`depth` levels of {"n": 2, "a": ...} around {"n": 1}, built in linear time."""
    innermost = doc(el(0x10, "n", i32(1)))
    heads = [len(innermost) + 15 * level for level in range(depth, 0, -1)]
    return b"".join(i32(size) + b"\x10n\x00" + i32(2) + b"\x03a\x00" for size in heads) + (
        innermost + b"\x00" * depth
    )


def ints_depth(value):
    depth = 0
    while "a" in value:
        value = value["a"]
        depth += 1
    return depth if value == {"n": 1} else -1


def cases(stack_size):
    """(id, call, check): `call` runs on the thread under test, `check` here on its result."""
    table = []
    for kind in KINDS:
        for depth in DEPTHS:
            value, data = nested_value(depth, kind), nested_bytes(depth, kind)
            table.append((f"encode-{kind}-{depth}", lambda v=value: bson.encode(v),
                          lambda got, d=data: got == d))
            table.append((f"decode-{kind}-{depth}", lambda d=data: bson.decode(d),
                          lambda got, n=depth: depth_of(got) == n))
    for depth in [500, 100000]:
        value, data = nested_value(depth, "documents"), nested_bytes(depth, "documents")
        table.append((f"encode-all-documents-{depth}", lambda v=value: bson.encode_all([v, v]),
                      lambda got, d=data: got == d + d))
    # Never done: only the guard ends the chain.
    table.append(("encode-replacement-chain",
                  lambda: bson.encode({"w": Wrapped()}, codec_options=CHAIN), lambda got: False))
    for depth in [500, 5000, 100000]:
        data = nested_with_ints(depth)
        table.append((f"decode-custom-decoder-{depth}",
                      lambda d=data: bson.decode(d, codec_options=DECODERS),
                      lambda got, n=depth: ints_depth(got) == n))
    # The reader nests in Python frames, so the interpreter's recursion limit (1,000) bounds it.
    # 3.10 keeps each Python frame on the native stack, and its limit is more than a small
    # thread's stack holds: it crashes there on plain Python recursion, whatever the reader does.
    if sys.version_info < (3, 11) and 0 < stack_size < 1024 * 1024:
        return table
    for depth in [100, 250, 20000, 100000]:
        for name, text in [("arrays", "[" * depth + "]" * depth),
                           ("documents", '{"a": ' * depth + "1" + "}" * depth)]:
            table.append((f"json-loads-{name}-{depth}", lambda t=text: json_util.loads(t),
                          lambda got: True))
    return table


def outcome_of(call, results):
    try:
        results.append(call())  # kept, so that the result is freed on the main thread
        return None
    except Exception as error:
        return f"{type(error).__name__}: {error}"


def run_all(table, on_thread):
    results, outcomes = [], []

    def body():
        for _, call, _ in table:
            outcomes.append(outcome_of(call, results))

    on_thread(body)
    got = iter(results)
    for (case, _, check), outcome in zip(table, outcomes, strict=True):
        if outcome is None:
            outcome = "ok" if check(next(got)) else "wrong result"
        print(f"{case}\t{outcome}", flush=True)


def on_python_thread(stack_size):
    def start(body):
        threading.stack_size(stack_size)
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()

    return start


def on_c_thread(stack_size):
    def start(body):
        libc = ctypes.CDLL(None)
        attr = ctypes.create_string_buffer(256)  # larger than any pthread_attr_t
        assert libc.pthread_attr_init(attr) == 0
        assert libc.pthread_attr_setstacksize(attr, ctypes.c_size_t(stack_size)) == 0
        entry = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda _: body())
        thread = ctypes.c_ulong()
        assert libc.pthread_create(ctypes.byref(thread), attr, entry, None) == 0
        assert libc.pthread_join(thread, None) == 0
        libc.pthread_attr_destroy(attr)

    return start


# Run in a sub-interpreter, which keeps what it made in its own globals until it is destroyed
# here, on the main thread.
SUBINTERPRETER_CASES = textwrap.dedent(
    """
    import bson
    from support.nesting import depth_of, nested_bytes, nested_value
    kept = []
    lines = []
    for depth in (500, 100000):
        for direction in ("encode", "decode"):
            data = nested_bytes(depth, "documents")
            kept.append(data)
            try:
                if direction == "encode":
                    kept.append(nested_value(depth, "documents"))
                    outcome = "ok" if bson.encode(kept[-1]) == data else "wrong result"
                else:
                    kept.append(bson.decode(data))
                    outcome = "ok" if depth_of(kept[-1]) == depth else "wrong result"
            except Exception as error:
                outcome = f"{type(error).__name__}: {error}"
            lines.append(f"subinterpreter-{direction}-documents-{depth}\\t{outcome}")
    print("\\n".join(lines), flush=True)
    """
)


def run_in_subinterpreter(stack_size):
    import _interpreters

    interp = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        errors = []

        def body():
            errors.append(_interpreters.exec(interp, SUBINTERPRETER_CASES))

        on_python_thread(stack_size)(body)
        if errors[0] is not None:
            raise RuntimeError(errors[0].formatted)
    finally:
        _interpreters.destroy(interp)


def main(where, stack_size):
    if where == "subinterpreter":
        run_in_subinterpreter(stack_size)
        return
    starts = {
        "main": lambda body: body(),
        "thread": on_python_thread(stack_size),
        "c-thread": on_c_thread(stack_size),
    }
    run_all(cases(stack_size), starts[where])


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
