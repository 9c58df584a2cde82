"""Instruction counts per operation under callgrind, for figures that machine noise cannot move.

One valgrind process per implementation runs every case twice, N and then 2N calls, and calls
os.getppid() between the phases: callgrind is told to dump its counters on entry to getppid, so
each phase lands in a file of its own. The interpreter's start-up, the workload generation and the
warm-up fall into other files, and (count(2N) - count(N)) / N also cancels what a phase costs
around its calls.

Run as a script, this file is the worker: `callgrind.py worker IMPL SEED WORKLOAD...`.
"""

import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))


def _iterations(large):
    return 4 if large else 100


def worker(impl_name, seed, workload_names):
    import impls as impls_mod
    import workloads as workloads_mod
    from cases import guard

    impls, _ = impls_mod.load([impl_name])
    wls = workloads_mod.build(seed, set(workload_names))
    large = {w.name: w.large for w in wls}
    cases, _, _ = guard(impls, wls)
    labels = []  # what each dump file holds, in order; None for what is not measured
    marker = os.getppid
    gc.disable()  # a collection inside one phase only would skew the difference
    for case in cases:
        n = _iterations(large[case.workload])
        case.run(3)
        gc.collect()
        labels.append(None)  # start-up or the previous case's warm-up, ending here
        marker()
        case.run(n)
        labels.append([case.workload, case.direction, n, 1])
        marker()
        case.run(2 * n)
        labels.append([case.workload, case.direction, n, 2])
        marker()
    print(json.dumps(labels))


def _totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


def _run_one(python, impl_name, seed, workload_names, tmp):
    out = os.path.join(tmp, f"{impl_name}.out")
    cmd = [
        "valgrind", "--tool=callgrind", "--dump-before=getppid", f"--callgrind-out-file={out}",
        python, os.path.join(HERE, "callgrind.py"), "worker", impl_name, str(seed),
        *workload_names,
    ]
    # A fixed hash seed keeps dict and set layouts, and so the counts, the same run after run.
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.splitlines()[-15:])
        raise RuntimeError(f"callgrind worker for {impl_name} failed:\n{tail}")
    labels = json.loads(proc.stdout.strip().splitlines()[-1])
    with open(os.path.join(tmp, f"{impl_name}.labels.json"), "w") as f:
        json.dump({f"{impl_name}.out.{k}": label for k, label in enumerate(labels, 1)}, f)
    # Any other call of getppid would shift every phase: the dumps must match the labels.
    if not os.path.exists(f"{out}.{len(labels)}") or os.path.exists(f"{out}.{len(labels) + 1}"):
        raise RuntimeError(f"callgrind dumps for {impl_name} do not match its phases")
    phases = {}
    for k, label in enumerate(labels, 1):
        if label is not None:
            wl, direction, n, mult = label
            phases.setdefault((wl, direction), {})[mult] = (n, _totals(f"{out}.{k}"))
    counts = {}
    for (wl, direction), by_mult in phases.items():
        n, once = by_mult[1]
        _, twice = by_mult[2]
        counts.setdefault(wl, {})[direction] = (twice - once) / n
    return counts


def run(impl_names, workload_names, seed, keep=None, jobs=None, progress=print):
    """{workload: {direction: {impl: instructions per operation}}}."""
    if shutil.which("valgrind") is None:
        raise RuntimeError("valgrind is not installed (apt-get install valgrind)")
    jobs = jobs or max(1, min(len(impl_names), (os.cpu_count() or 2) - 1))
    figures = {wl: {} for wl in workload_names}
    with tempfile.TemporaryDirectory(prefix="bench-callgrind-") as tmp:
        with ThreadPoolExecutor(jobs) as pool:
            futures = {
                name: pool.submit(_run_one, sys.executable, name, seed, workload_names, tmp)
                for name in impl_names
            }
            for name, future in futures.items():
                for wl, by_dir in future.result().items():
                    for direction, count in by_dir.items():
                        figures[wl].setdefault(direction, {})[name] = count
                progress(f"  callgrind: {name} done")
        if keep:
            os.makedirs(keep, exist_ok=True)
            for name in os.listdir(tmp):
                shutil.copy(os.path.join(tmp, name), keep)
            progress(f"  callgrind dumps kept in {keep} (IMPL.labels.json names the case of each IMPL.out.K)")
    return figures


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[1] != "worker":
        sys.exit("usage: callgrind.py worker IMPL SEED WORKLOAD...")
    worker(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
