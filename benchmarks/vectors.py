"""Binary vectors: the four conversions of a 1,536-float embedding, against what users write
without them.

- from_vector(list)  vs  struct.pack("<1536f", *v)
- as_vector()        vs  list(struct.unpack_from("<1536f", binary, 2)), and array.tolist()
- from_vector(numpy) vs  array.tobytes()  (one copy: the floor)
- as_numpy()         vs  numpy.frombuffer(binary, "<f4", offset=2)  (no copy: the floor)

Before timing, a guard checks that each pair gives the same values, that from_vector of a numpy
array allocates nothing beyond its result (one copy) and that as_numpy allocates nothing the
size of the payload (no copy). `make bench` runs this section after the workloads; alone:
`python benchmarks/vectors.py [--callgrind]`. `vectors.py worker SEED` is the callgrind worker.
"""

import array
import gc
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import tracemalloc

from timing import Case, measure

HERE = os.path.dirname(os.path.abspath(__file__))
DIMENSIONS = 1536
WORKLOAD = f"vector_f32_{DIMENSIONS}"
# (conversion, ours, peer, target ratio peer / ours or None)
PAIRS = [
    ("from_vector(list)", "bson", "struct.pack", 2.0),
    ("as_vector", "bson", "struct.unpack", 2.0),
    # The floor of any list of new floats: a C loop of PyFloat_FromDouble.
    ("as_vector", "bson", "array.tolist", None),
    ("from_vector(numpy)", "bson", "numpy.tobytes", None),
    ("as_numpy", "bson", "numpy.frombuffer", None),
]


def _cases(seed):
    """The cases to time, or (None, reason) when numpy or the package is missing."""
    from bson.binary import Binary, BinaryVectorDtype

    try:
        import numpy
    except ImportError:
        numpy = None
    rng = random.Random(f"{seed}:{WORKLOAD}")
    values = [rng.uniform(-1, 1) for _ in range(DIMENSIONS)]
    packer = struct.Struct(f"<{DIMENSIONS}f")
    float32 = BinaryVectorDtype.FLOAT32
    binary = Binary.from_vector(values, float32)
    cases = [
        Case(WORKLOAD, "from_vector(list)", "bson", Binary.from_vector, values, (float32,)),
        Case(WORKLOAD, "from_vector(list)", "struct.pack",
             lambda v, pack=packer.pack: pack(*v), values),
        Case(WORKLOAD, "as_vector", "bson", Binary.as_vector, binary),
        Case(WORKLOAD, "as_vector", "struct.unpack",
             lambda b, unpack=packer.unpack_from: list(unpack(b, 2)), binary),
        Case(WORKLOAD, "as_vector", "array.tolist",
             lambda b, make=array.array: make("f", b[2:]).tolist(), binary),
    ]
    if numpy is not None:
        embedding = numpy.asarray(values, dtype=numpy.float32)
        cases += [
            Case(WORKLOAD, "from_vector(numpy)", "bson", Binary.from_vector, embedding,
                 (float32,)),
            Case(WORKLOAD, "from_vector(numpy)", "numpy.tobytes", numpy.ndarray.tobytes,
                 embedding),
            Case(WORKLOAD, "as_numpy", "bson", Binary.as_numpy, binary),
            Case(WORKLOAD, "as_numpy", "numpy.frombuffer",
                 lambda b, view=numpy.frombuffer: view(b, "<f4", offset=2), binary),
        ]
    return cases


def _allocated(fn, *args):
    """Bytes fn(*args) allocates at its peak beyond what it returns."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        start = tracemalloc.get_traced_memory()[0]
        result = fn(*args)
        now, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return result, peak - start, now - start


def _call(case):
    return case.fn(case.data, *case.args)


def guard(cases):
    """Problems found (empty when every pair agrees and the copy counts hold)."""
    by = {(c.direction, c.impl): c for c in cases}
    problems = []
    ours = by["from_vector(list)", "bson"]
    packed = bytes(_call(ours))
    if packed != b"\x27\x00" + _call(by["from_vector(list)", "struct.pack"]):
        problems.append("from_vector(list) and struct.pack give different bytes")
    if _call(by["as_vector", "bson"]).data != _call(by["as_vector", "struct.unpack"]):
        problems.append("as_vector and struct.unpack give different values")
    if _call(by["as_vector", "array.tolist"]) != _call(by["as_vector", "struct.unpack"]):
        problems.append("array.tolist and struct.unpack give different values")
    if ("as_numpy", "bson") in by:
        case = by["from_vector(numpy)", "bson"]
        result, peak, _ = _allocated(case.fn, case.data, *case.args)
        if bytes(result) != packed:
            problems.append("from_vector(numpy) and from_vector(list) give different bytes")
        if peak > len(result) + 4096:
            problems.append(f"from_vector(numpy) allocated {peak} bytes for a {len(result)}-byte"
                            " result: more than one copy")
        case = by["as_numpy", "bson"]
        view, peak, _ = _allocated(case.fn, case.data)
        if view.tolist() != _call(by["as_vector", "bson"]).data or view.flags.writeable:
            problems.append("as_numpy is not a read-only view of the same values")
        if peak >= len(packed):
            problems.append(f"as_numpy allocated {peak} bytes: it copied the payload")
    return problems


def _figures(cases, value):
    figures = {}
    for c in cases:
        figures.setdefault(c.direction, {})[c.impl] = value(c)
    return figures


def run(seed, callgrind, rounds, batch_ns, rng):
    """(figures, problems): {conversion: {impl: time or instructions per operation}} once the
    guard passes, else (None, what it found)."""
    cases = _cases(seed)
    problems = guard(cases)
    if problems:
        return None, problems
    if callgrind:
        return callgrind_cases(seed), []
    measure(cases, rounds, batch_ns, rng)
    return _figures(cases, lambda c: c.best), []


def lines(figures, unit):
    """The table: ours, the peer, peer / ours and the target."""
    import report

    fmt = report.format_time if unit == "time" else report.format_count
    out = [f"binary vectors ({DIMENSIONS} float32s), {unit} per operation"]
    out.append(f"  {'conversion':<20}{'bson':>10}  {'peer':<18}{'peer':>10}  {'peer/bson':>9}")
    for direction, ours, peer, target in PAIRS:
        by = figures.get(direction, {})
        if ours not in by or peer not in by:
            out.append(f"  {direction:<20}  not measured (numpy missing?)")
            continue
        ratio = by[peer] / by[ours]
        goal = f"  target >= {target:g}: {'met' if ratio >= target else 'MISSED'}" if target else ""
        out.append(f"  {direction:<20}{fmt(by[ours]):>10}  {peer:<18}{fmt(by[peer]):>10}  "
                   f"{report.format_ratio(ratio):>9}{goal}")
    return out


def worker(seed):
    cases = _cases(seed)
    labels = []
    gc.disable()
    for case in cases:
        case.run(3)
        gc.collect()
        labels.append(None)
        os.getppid()
        case.run(100)
        labels.append([case.direction, case.impl, 100, 1])
        os.getppid()
        case.run(200)
        labels.append([case.direction, case.impl, 100, 2])
        os.getppid()
    print(json.dumps(labels))


def callgrind_cases(seed):
    """Instruction counts per operation, as the main callgrind run counts them."""
    from callgrind import _totals

    if shutil.which("valgrind") is None:
        raise RuntimeError("valgrind is not installed (apt-get install valgrind)")
    with tempfile.TemporaryDirectory(prefix="bench-vectors-") as tmp:
        out = os.path.join(tmp, "vectors.out")
        cmd = ["valgrind", "--tool=callgrind", "--dump-before=getppid",
               f"--callgrind-out-file={out}", sys.executable, os.path.abspath(__file__), "worker",
               str(seed)]
        # numpy's idle BLAS threads would spin inside the counted phases.
        env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            raise RuntimeError("vectors callgrind worker failed:\n" + proc.stderr[-2000:])
        labels = json.loads(proc.stdout.strip().splitlines()[-1])
        phases = {}
        for k, label in enumerate(labels, 1):
            if label is not None:
                direction, impl, n, mult = label
                phases.setdefault((direction, impl), {})[mult] = (n, _totals(f"{out}.{k}"))
    figures = {}
    for (direction, impl), by_mult in phases.items():
        n, once = by_mult[1]
        figures.setdefault(direction, {})[impl] = (by_mult[2][1] - once) / n
    return figures


def main(argv):
    if argv[:1] == ["worker"] and len(argv) == 2:
        worker(int(argv[1]))
        return 0
    if argv not in ([], ["--callgrind"]):
        sys.exit("usage: vectors.py [--callgrind]  |  vectors.py worker SEED")
    from workloads import SEED

    callgrind = bool(argv)
    figures, problems = run(SEED, callgrind, 25, 8e6, random.Random(SEED))
    for problem in problems:
        print(f"binary vectors not timed: {problem}")
    if figures:
        print("\n".join(lines(figures, "instructions" if callgrind else "time")))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    sys.exit(main(sys.argv[1:]))
