"""Benchmark of the bson codec against the fastest Python serializers.

Run through `make bench` (release build, own venv) or directly with an interpreter that has the
package and the peers installed:  python benchmarks/bench.py [--quick] [--callgrind] ...
See benchmarks/README.md.
"""

import argparse
import datetime
import json
import os
import platform
import random
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")

import impls as impls_mod  # noqa: E402  (the benchmark's own modules live beside this file)
import report  # noqa: E402
import workloads as workloads_mod  # noqa: E402
from cases import guard  # noqa: E402
from timing import measure  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true",
                   help="a short run: fewer and shorter batches, smaller memory and stream tests")
    p.add_argument("--callgrind", action="store_true",
                   help="count instructions per operation under callgrind instead of timing")
    p.add_argument("--rounds", type=int, help="timed batches per case (default 25, quick 5)")
    p.add_argument("--batch-ms", type=float, help="length of one batch (default 8, quick 3)")
    p.add_argument("--only", help="comma-separated workloads to run")
    p.add_argument("--impls", help="comma-separated implementations (default: all)")
    p.add_argument("--no-memory", action="store_true", help="skip the large-document memory test")
    p.add_argument("--memory-records", type=int,
                   help="records in the large document (default 20000, quick 4000)")
    p.add_argument("--no-stream", action="store_true", help="skip the decode_file_iter test")
    p.add_argument("--stream-mib", type=int,
                   help="size of the file decode_file_iter streams (default 256, quick 64)")
    p.add_argument("--stream-ceiling-mib", type=int, default=16,
                   help="resident memory the stream may add (default 16)")
    p.add_argument("--no-vectors", action="store_true",
                   help="skip the binary vector conversions (also skipped with --only)")
    p.add_argument("--tmpdir", help="where the stream file is made (default: the system's)")
    p.add_argument("--json", help="where to write the results (default benchmarks/results/)")
    p.add_argument("--chart", help="also write the chart here (e.g. docs/benchmark.png)")
    p.add_argument("--no-chart", action="store_true", help="write no chart")
    p.add_argument("--seed", type=int, default=workloads_mod.SEED, help="workload seed")
    p.add_argument("--loop", metavar="WORKLOAD:DIRECTION[:IMPL]",
                   help="only run this case for --seconds, for a profiler (perf record -g -- ...)")
    p.add_argument("--seconds", type=float, default=5.0, help="how long --loop runs")
    p.add_argument("--keep-callgrind", metavar="DIR",
                   help="keep the callgrind dumps here, one file per phase, for callgrind_annotate")
    args = p.parse_args(argv)
    args.rounds = args.rounds or (5 if args.quick else 25)
    args.batch_ms = args.batch_ms or (3.0 if args.quick else 8.0)
    args.memory_records = args.memory_records or (4000 if args.quick else 20000)
    args.stream_mib = args.stream_mib or (64 if args.quick else 256)
    return args


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def _module_build():
    """Where our native module comes from, and whether it looks like the release build."""
    try:
        import bson._quern as quern
    except ImportError as exc:
        return {"path": None, "note": f"not importable: {exc}"}
    path = quern.__file__
    with open(path, "rb") as f:
        has_debug = b".debug_info" in f.read()
    in_tree = os.path.commonpath([os.path.abspath(path), os.path.dirname(HERE)]) == os.path.dirname(
        HERE) and "site-packages" not in path
    note = "release build" if not has_debug else "WARNING: has debug information (development build?)"
    if in_tree:
        note += "; WARNING: imported from the source tree"
    return {"path": path, "debug_info": has_debug, "note": note}


def machine_info(impls):
    try:
        affinity = len(os.sched_getaffinity(0))
    except AttributeError:
        affinity = None
    return {
        "python": sys.version.split()[0],
        "executable": sys.executable,
        "platform": platform.platform(),
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "cores_usable": affinity,
        "loadavg_start": os.getloadavg(),
        "versions": {i.name: i.version for i in impls if i.name != report.NATIVE},
        "module": _module_build(),
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }


def _say(*lines):
    for line in lines:
        print(line, flush=True)


def _figures(cases):
    figures = {}
    for c in cases:
        figures.setdefault(c.workload, {}).setdefault(c.direction, {})[c.impl] = c.best
    return figures


def loop(args):
    """Run one case over and over, and nothing else: a clean target for perf or valgrind."""
    wl_name, direction, *rest = args.loop.split(":")
    impls, missing = impls_mod.load([rest[0] if rest else report.OURS])
    if not impls:
        sys.exit(f"not available: {missing}")
    cases, _, status = guard(impls, workloads_mod.build(args.seed, [wl_name]))
    chosen = [c for c in cases if c.direction == direction]
    if not chosen:
        sys.exit(f"no such case {args.loop}: {status}")
    case = chosen[0]
    calls, deadline = 0, time.perf_counter() + args.seconds
    while time.perf_counter() < deadline:
        case.run(100)
        calls += 100
    _say(f"{args.loop}: {calls} calls in {args.seconds:g} s")
    return 0


def main(argv=None):
    args = parse_args(argv)
    if args.loop:
        return loop(args)
    started = time.perf_counter()
    names = args.impls.split(",") if args.impls else None
    impls, missing = impls_mod.load(names)
    info = machine_info(impls)
    _say(f"python {info['python']} on {info['cpu']}, {info['cores']} cores "
         f"({info['cores_usable']} usable), load {info['loadavg_start'][0]:.2f}",
         f"bson._quern: {info['module']['path']} ({info['module']['note']})",
         "versions: " + ", ".join(f"{k} {v}" for k, v in info["versions"].items()))
    for name, why in missing.items():
        _say(f"not measured: {name}: {why}")

    wanted = args.only.split(",") if args.only else None
    unknown = set(wanted or ()) - set(workloads_mod.NAMES)
    if unknown:
        sys.exit(f"unknown workloads: {', '.join(sorted(unknown))}; "
                 f"known: {', '.join(workloads_mod.NAMES)}")
    wls = workloads_mod.build(args.seed, wanted)

    cases, encoded, status = guard(impls, wls)
    broken = [(wl, name, why) for wl, by in status.items() for name, why in by.items()
              if why and why.startswith("broken")]
    for wl, name, why in broken:
        _say(f"round trip failed, not timed: {name} / {wl}: {why}")
    sizes = {f"{wl}/{name}": len(b) for (wl, name), b in encoded.items()}

    results = {"machine": info, "settings": vars(args), "status": status, "sizes": sizes,
               "missing": missing}
    if args.callgrind:
        import callgrind

        passed = {c.impl for c in cases}
        _say(f"callgrind: {len(passed)} implementations, {len(wls)} workloads")
        figures = callgrind.run([i.name for i in impls if i.name in passed],
                                [w.name for w in wls], args.seed, keep=args.keep_callgrind,
                                progress=_say)
        figures = {w.name: figures.get(w.name, {}) for w in wls}
        unit, kind = "instructions", "callgrind"
    else:
        rng = random.Random(args.seed)
        total = len(cases) * args.rounds * args.batch_ms / 1000
        _say(f"timing {len(cases)} cases: {args.rounds} rounds of {args.batch_ms:g} ms batches, "
             f"about {total:.0f} s")
        measure(cases, args.rounds, args.batch_ms * 1e6, rng,
                progress=lambda r, n: print(f"\r  round {r}/{n}", end="", flush=True))
        print()
        figures = _figures(cases)
        figures = {w.name: figures.get(w.name, {}) for w in wls}
        results["samples"] = [
            {"workload": c.workload, "direction": c.direction, "impl": c.impl, "calls": c.n,
             "best_ns": c.best, "median_ns": c.median, "batches_ns": c.samples} for c in cases
        ]
        unit, kind = "time", "bench"

    names_measured = {i.name for i in impls}
    lines = report.tables(figures, status, names_measured, unit)
    lines += [""] + report.targets(figures)
    _say("", *lines)
    rt = report.ratios(figures)
    results.update(unit=unit, figures=figures, ratios=rt, geomeans=report.geomeans(rt),
                   geomeans_native=report.geomeans(report.ratios(figures, report.NATIVE)))

    vector_problems = []
    if not args.no_vectors and not args.only:
        import vectors

        _say("")
        vector_figures, vector_problems = vectors.run(
            args.seed, args.callgrind, args.rounds, args.batch_ms * 1e6, random.Random(args.seed))
        results["vectors"] = {"figures": vector_figures, "problems": vector_problems}
        for problem in vector_problems:
            _say(f"binary vectors not timed: {problem}")
        if vector_figures:
            _say(*vectors.lines(vector_figures, unit))

    ours = next((i for i in impls if i.name == report.OURS), None)
    if not args.callgrind and not args.no_memory:
        import memory

        _say("")
        mem_impls = [i for i in impls if i.name != report.NATIVE]
        mem = memory.large_document(mem_impls, args.memory_records, progress=_say)
        results["memory"] = mem
        _say(*memory.memory_lines(mem, args.memory_records))
    if not args.callgrind and not args.no_stream and ours is not None:
        import memory

        _say("")
        try:
            res = memory.stream_file(args.stream_mib, args.stream_ceiling_mib, args.tmpdir,
                                     progress=_say)
            results["stream"] = res
            _say(*memory.stream_lines(res))
        except Exception as exc:
            results["stream"] = {"error": f"{type(exc).__name__}: {exc}"}
            _say(f"decode_file_iter: FAILED: {type(exc).__name__}: {exc}")

    info["loadavg_end"] = os.getloadavg()
    info["seconds"] = time.perf_counter() - started
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    json_path = args.json or os.path.join(RESULTS, f"{kind}-{stamp}.json")
    os.makedirs(os.path.dirname(os.path.abspath(json_path)), exist_ok=True)
    with open(json_path, "w") as f:
        json.dump(results, f, indent=1, default=str)
    _say("", f"results: {json_path}")

    if not args.no_chart:
        title = (f"bson {info['versions'].get('bson', '?')}, python {info['python']}, "
                 f"{info['cores']} cores ({info['cpu']})")
        png = os.path.splitext(json_path)[0] + ".png"
        if report.chart(figures, png, title, unit):
            if args.chart:
                os.makedirs(os.path.dirname(os.path.abspath(args.chart)), exist_ok=True)
                shutil.copyfile(png, args.chart)
            _say(f"chart: {png}" + (f" and {args.chart}" if args.chart else ""))
        else:
            _say("chart: skipped, matplotlib is not installed (pip install --group bench-chart)")
    _say(f"done in {info['seconds']:.0f} s, load {info['loadavg_end'][0]:.2f}")

    failed = bool(broken) or bool(vector_problems) or report.OURS in missing
    if "stream" in results and not results["stream"].get("ok"):
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
