"""Arrow to BSON: bson.arrow.write of a table of the benchmark's records, against the ways users
would go without it.

    python benchmarks/arrow_write.py [--records 200000] [--rounds 5]

Peers, all on one thread as ours runs: encoding `table.to_pylist()` with `bson.encode` (the
path bson.arrow.write replaces; target: ours at least 10x faster) and polars `write_ndjson` of
the same data (target: at least 1.5x). A guard first checks that the documents ours writes
decode to the rows of the table. Needs pyarrow and polars (the `bench` dependency group).
"""

import argparse
import io
import os
import random
import sys
import time

# One thread for polars too, before it is imported: the comparison is per core.
os.environ.setdefault("POLARS_MAX_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pyarrow as pa  # noqa: E402
import polars as pl  # noqa: E402

import bson  # noqa: E402
import bson.arrow  # noqa: E402
import workloads  # noqa: E402

TARGETS = {"bson.encode of to_pylist()": 10.0, "polars write_ndjson": 1.5}


def records(count):
    rng = random.Random(f"{workloads.SEED}:arrow_write")
    return [workloads.record(rng, i) for i in range(count)]


def best(function, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)

    table = pa.Table.from_pylist(records(args.records))
    frame = pl.from_arrow(table)

    # Guard: the documents are the rows (Int64 equals int, so the values compare as Python's).
    ours = bson.arrow.write(table, nulls="null")
    rows = table.to_pylist()
    if bson.decode_all(ours) != rows:
        print("guard failed: the documents written are not the table's rows", file=sys.stderr)
        return 1

    cases = {
        "bson.arrow.write": lambda: bson.arrow.write(table),
        "bson.encode of to_pylist()": lambda: b"".join(map(bson.encode, table.to_pylist())),
        "polars write_ndjson": lambda: frame.write_ndjson(io.BytesIO()),
    }
    times = {name: best(run, args.rounds) for name, run in cases.items()}
    mine = times["bson.arrow.write"]
    print(f"{args.records:,} records, {len(ours) / 2**20:.1f} MiB of BSON, best of {args.rounds}")
    print(f"pyarrow {pa.__version__}, polars {pl.__version__}, one thread each")
    failed = False
    for name, seconds in times.items():
        line = f"  {name:28} {seconds * 1000:9.1f} ms"
        if name in TARGETS:
            ratio = seconds / mine
            ok = ratio >= TARGETS[name]
            failed |= not ok
            verdict = "" if ok else ": MISSED"
            line += f"  ours {ratio:5.1f}x faster (target {TARGETS[name]}x{verdict})"
        print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
