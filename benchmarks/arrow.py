"""Benchmark of bson.arrow's reading: BSON records into an Arrow table, against the JSON readers
of pyarrow, polars and DuckDB over the same records as NDJSON, and against decoding to Python
objects and building the table from those. Then the bounded memory of `open_stream` over a file.

Run through `make bench-arrow` (release build, the bench venv) or directly:
    python benchmarks/arrow.py [--records N] [--threads N] [--rounds N] [--no-memory]
Every peer missing from the environment is skipped. Each figure is the best of the rounds; the
ratios compare figures of the same run, with the same thread count on both sides.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

import bson  # noqa: E402
import bson.arrow  # noqa: E402

MIB = 1 << 20


def records(count):
    rng = workloads._rng("arrow", workloads.SEED)
    return [workloads.record(rng, i) for i in range(count)]


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def read_cases(data, ndjson_path, bson_path, threads):
    """(name, threads used, callable) for every implementation present."""
    cases = [
        ("bson.arrow.read_table", threads, lambda: bson.arrow.read_table(data, threads=threads)),
        ("bson.arrow.read_table", 1, lambda: bson.arrow.read_table(data, threads=1)),
        ("bson.arrow.read_table(path)", threads,
         lambda: bson.arrow.read_table(bson_path, threads=threads)),
    ]
    # The peers' pools get the same thread count as ours.
    os.environ["POLARS_MAX_THREADS"] = str(threads)
    try:
        import pyarrow
        import pyarrow.json as pajson
    except ImportError:
        return cases
    pyarrow.set_cpu_count(threads)
    import io

    def json_reader(use_threads):
        def read():
            pajson.read_json(io.BytesIO(ndjson), read_options=pajson.ReadOptions(
                use_threads=use_threads, block_size=1 << 24))
        return read

    with open(ndjson_path, "rb") as f:
        ndjson = f.read()
    cases += [
        ("pyarrow.json.read_json", threads, json_reader(True)),
        ("pyarrow.json.read_json", 1, json_reader(False)),
        ("Table.from_pylist(decode_all)", 1,
         lambda: pyarrow.Table.from_pylist(bson.decode_all(data))),
    ]
    try:
        import polars
    except ImportError:
        pass
    else:
        cases.append(("polars.read_ndjson", threads, lambda: polars.read_ndjson(io.BytesIO(ndjson))))
    try:
        import duckdb
    except ImportError:
        pass
    else:
        def duck():
            con = duckdb.connect()
            con.execute(f"SET threads = {threads}")
            relation = con.sql(f"SELECT * FROM read_json('{ndjson_path}', "
                               "format='newline_delimited')")
            (getattr(relation, "to_arrow_table", None) or relation.arrow)()
            con.close()
        cases.append(("duckdb read_json", threads, duck))
    return cases


def _status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def memory_worker(path, batch_size, threads):
    """Streams the file batch by batch, dropping each; prints the resident set before and the
    peak during, in MiB (the kernel's high-water mark, reset once pyarrow is imported)."""
    import pyarrow  # noqa: F401  (imported before the baseline: its own memory is not ours)

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status_mib("VmRSS")
    stream = bson.arrow.open_stream(path, threads=threads, batch_size=batch_size)
    rows = 0
    for batch in stream:
        rows += batch.num_rows
        del batch
    print(json.dumps({"rows": rows, "before_mib": before, "peak_mib": _status_mib("VmHWM")}))


def memory_check(recs, batch_size, threads):
    """open_stream over a file of ten batches' rows: the peak resident set of a fresh
    interpreter that streams it, above what it held before."""
    per_batch = b"".join(bson.encode(r) for r in recs[:batch_size])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.bson")
        with open(path, "wb") as f:
            for _ in range(10):
                f.write(per_batch)
        size_mib = os.path.getsize(path) / MIB
        run = subprocess.run(
            [sys.executable, __file__, "--memory-worker", path, str(batch_size), str(threads)],
            capture_output=True, text=True, check=True)
    result = json.loads(run.stdout)
    return {"file_mib": size_mib, "rows": result["rows"], "batch_input_mib": len(per_batch) / MIB,
            "before_mib": result["before_mib"], "peak_mib": result["peak_mib"], "threads": threads}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--records", type=int, default=200_000)
    p.add_argument("--threads", type=int, default=os.process_cpu_count() or 1)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--no-memory", action="store_true")
    p.add_argument("--memory-worker", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.memory_worker:
        path, batch_size, threads = args.memory_worker
        memory_worker(path, int(batch_size), int(threads))
        return

    recs = records(args.records)
    data = b"".join(bson.encode(r) for r in recs)
    with tempfile.TemporaryDirectory() as tmp:
        ndjson_path = os.path.join(tmp, "records.ndjson")
        bson_path = os.path.join(tmp, "records.bson")
        with open(ndjson_path, "w") as f:
            for r in recs:
                f.write(json.dumps(r) + "\n")
        with open(bson_path, "wb") as f:
            f.write(data)
        print(f"{args.records:,} records: {len(data) / MIB:.1f} MiB of BSON, "
              f"{os.path.getsize(ndjson_path) / MIB:.1f} MiB of NDJSON; "
              f"{args.threads} threads; best of {args.rounds}")
        results = {}
        for name, threads, fn in read_cases(data, ndjson_path, bson_path, args.threads):
            fn()  # warm up: imports, page cache
            results[(name, threads)] = best(fn, args.rounds)
            print(f"  {name:34} threads={threads:<3} {results[(name, threads)] * 1000:9.1f} ms")

    def ratio(peer, ours):
        if peer in results and ours in results:
            return results[peer] / results[ours]
        return None

    ours_all = ("bson.arrow.read_table", args.threads)
    ours_one = ("bson.arrow.read_table", 1)
    print("ratios (peer time / read_table time; the target in brackets):")
    for label, peer, ours, target in (
        ("pyarrow.json, all threads", ("pyarrow.json.read_json", args.threads), ours_all, 2),
        ("pyarrow.json, one thread", ("pyarrow.json.read_json", 1), ours_one, 4),
        ("from_pylist(decode_all)", ("Table.from_pylist(decode_all)", 1), ours_all, 15),
        ("polars read_ndjson", ("polars.read_ndjson", args.threads), ours_all, None),
        ("duckdb read_json", ("duckdb read_json", args.threads), ours_all, None),
    ):
        value = ratio(peer, ours)
        if value is not None:
            goal = f"[>= {target}x]" if target else ""
            print(f"  {label:28} {value:6.1f}x {goal}")

    if not args.no_memory:
        for threads in (1, args.threads):
            m = memory_check(recs, 65536 if args.records >= 65536 else args.records, threads)
            print(f"open_stream over a {m['file_mib']:.0f} MiB file ({m['rows']:,} rows, "
                  f"batch_size=65536, threads={threads}): peak RSS "
                  f"{m['peak_mib'] - m['before_mib']:.0f} MiB above the {m['before_mib']:.0f} MiB "
                  f"held before; one batch's input is {m['batch_input_mib']:.0f} MiB")


if __name__ == "__main__":
    main()
