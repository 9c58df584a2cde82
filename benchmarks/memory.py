"""Memory: the peak of encoding and decoding a large document, and streaming a file from disk.

Each figure comes from a fresh interpreter, so no earlier work has left freed memory for the
measured call to reuse. Two peaks are taken, in separate processes since tracing itself costs
memory: tracemalloc sees the interpreter's allocations only, while the resident set (the kernel's
high-water mark, reset just before the call) also sees what native code takes with malloc, such
as our encoder's output buffer.

Run as a script, this file is the worker: `memory.py worker MODE ...`.
"""

import ctypes
import gc
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def _trim_heap():
    # Hand free heap pages back to the kernel, so that memory freed while the data was built
    # cannot hide what the measured call allocates.
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


class PeakRSS:
    """The resident high-water mark over a stretch of code, in bytes above where it started."""

    def __enter__(self):
        gc.collect()
        _trim_heap()
        self.base = _status_kib("VmRSS") or 0
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # resets VmHWM to the current resident size
            self.reset = True
        except OSError:
            # Without the reset, the process maximum since start-up is all there is.
            self.reset = False
            self.base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return self

    def __exit__(self, *exc):
        if self.reset:
            peak = _status_kib("VmHWM") or 0
        else:
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        self.peak = max(0, peak - self.base) * 1024


def _impl(name):
    import impls

    found, missing = impls.load([name])
    if not found:
        raise SystemExit(f"{name}: {missing.get(name, 'unknown implementation')}")
    return found[0]


def _doc_workload(doc):
    from workloads import Workload

    return Workload("large_document", "", doc)


def _worker(mode, args):
    import tracemalloc

    if mode in ("enc-rss", "enc-py"):
        from workloads import large_document

        name, records = args[0], int(args[1])
        wl = _doc_workload(large_document(records))
        fn, extra = _impl(name).encoder(wl)
        gc.collect()
        if mode == "enc-rss":
            with PeakRSS() as peak:
                out = fn(wl.data, *extra)
            return {"peak": peak.peak, "size": len(out), "reset": peak.reset}
        tracemalloc.start()
        out = fn(wl.data, *extra)
        _, top = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return {"peak": top, "size": len(out)}

    if mode in ("dec-rss", "dec-py"):
        name, path = args
        with open(path, "rb") as f:
            data = f.read()
        fn, extra = _impl(name).decoder(_doc_workload(None))
        if mode == "dec-rss":
            with PeakRSS() as peak:
                doc = fn(data, *extra)
            return {"peak": peak.peak, "size": len(data), "reset": peak.reset, "n": len(doc)}
        tracemalloc.start()
        doc = fn(data, *extra)
        _, top = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return {"peak": top, "size": len(data), "n": len(doc)}

    if mode == "stream":
        import bson

        path, first_json = args
        first = json.loads(first_json)
        count = 0
        with open(path, "rb") as f, PeakRSS() as peak:
            t0 = time.perf_counter()
            for doc in bson.decode_file_iter(f):
                if count == 0 and doc != first:
                    raise SystemExit("decode_file_iter: the first document differs")
                count += 1
            seconds = time.perf_counter() - t0
        return {"peak": peak.peak, "count": count, "seconds": seconds, "reset": peak.reset}

    raise SystemExit(f"unknown mode {mode}")


def _child(*args):
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "memory.py"), "worker", *map(str, args)],
        capture_output=True, text=True, env=env,
    )
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.strip().splitlines()[-1] if proc.stderr else "failed")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def large_document(impls, records, progress=print):
    """Per implementation: encoded size, and peak bytes (resident and traced) of each direction."""
    from workloads import large_document as build

    wl = _doc_workload(build(records))
    results = {}
    with tempfile.TemporaryDirectory(prefix="bench-memory-") as tmp:
        for impl in impls:
            entry = results[impl.name] = {}
            try:
                fn, extra = impl.encoder(wl)
                blob = fn(wl.data, *extra)
                path = os.path.join(tmp, f"{impl.name}.bin")
                with open(path, "wb") as f:
                    f.write(blob)
                entry["size"] = len(blob)
                del blob
                entry["encode_rss"] = _child("enc-rss", impl.name, records)["peak"]
                entry["encode_py"] = _child("enc-py", impl.name, records)["peak"]
                entry["decode_rss"] = _child("dec-rss", impl.name, path)["peak"]
                entry["decode_py"] = _child("dec-py", impl.name, path)["peak"]
            except Exception as exc:
                entry["error"] = f"{type(exc).__name__}: {exc}"
            progress(f"  memory: {impl.name} done")
    return results


def memory_lines(results, records):
    lines = [
        f"peak memory of one large document ({records} records): MiB, and x its encoded size",
        "  (rss: resident high-water mark, includes native malloc; py: tracemalloc peak)",
    ]
    header = ["impl", "size", "enc rss", "enc py", "dec rss", "dec py"]
    rows = []
    for name, e in results.items():
        if "error" in e:
            rows.append([name, e["error"][:60], "", "", "", ""])
            continue
        size = e["size"]
        row = [name, f"{size / MIB:.1f}"]
        for key in ("encode_rss", "encode_py", "decode_rss", "decode_py"):
            row.append(f"{e[key] / MIB:.1f} ({e[key] / size:.2f}x)")
        rows.append(row)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        lines.append("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                      for i, (c, w) in enumerate(zip(r, widths))))
    return lines


def stream_file(total_mib, ceiling_mib, tmpdir=None, progress=print):
    """decode_file_iter over a file of total_mib, made on the fly and removed afterwards; the
    resident memory it adds must stay under ceiling_mib."""
    import bson

    from workloads import record_stream

    records = record_stream(count=2000)
    chunk = b"".join(bson.encode(r) for r in records)
    target = total_mib * MIB
    repeats = max(1, -(-target // len(chunk)))
    with tempfile.TemporaryDirectory(prefix="bench-stream-", dir=tmpdir) as tmp:
        path = os.path.join(tmp, "stream.bson")
        with open(path, "wb") as f:
            for _ in range(repeats):
                f.write(chunk)
        size = os.path.getsize(path)
        progress(f"  stream: wrote {size / MIB:.0f} MiB, decoding")
        res = _child("stream", path, json.dumps(records[0]))
    expected = repeats * len(records)
    res.update(size=size, ceiling=ceiling_mib * MIB, expected=expected,
               ok=res["peak"] <= ceiling_mib * MIB and res["count"] == expected)
    return res


def stream_lines(res):
    mb_s = res["size"] / MIB / res["seconds"] if res["seconds"] else 0
    verdict = "ok" if res["ok"] else "FAIL"
    return [
        f"decode_file_iter over {res['size'] / MIB:.0f} MiB on disk: {res['count']} documents "
        f"(expected {res['expected']}), {mb_s:.0f} MiB/s",
        f"  resident memory added: {res['peak'] / MIB:.1f} MiB, ceiling "
        f"{res['ceiling'] / MIB:.0f} MiB ({res['size'] / max(res['ceiling'], 1):.0f}x smaller than "
        f"the file): {verdict}",
    ]


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "worker":
        sys.exit("usage: memory.py worker MODE ...")
    print(json.dumps(_worker(sys.argv[2], sys.argv[3:])))
