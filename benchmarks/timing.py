"""Interleaved timing: short batches of every case, round after round, in a shuffled order.

Machine drift (other jobs, frequency changes) then falls on every implementation alike instead of
on whichever ran during the bad second. The figure kept per case is the best batch (the least
disturbed); the median is kept too.
"""

import gc
import statistics
import time
from dataclasses import dataclass, field
from itertools import repeat

_LOOPS = {}


def loop_for(nargs):
    """A loop that calls fn(data, a0, ...) n times: generated so no star-call adds to the cost."""
    if nargs not in _LOOPS:
        params = "".join(f", a{i}" for i in range(nargs))
        src = (
            f"def loop(n, fn, data{params}, repeat=repeat, clock=clock):\n"
            f"    it = repeat(None, n)\n"
            f"    t0 = clock()\n"
            f"    for _ in it:\n"
            f"        fn(data{params})\n"
            f"    return clock() - t0\n"
        )
        namespace = {"repeat": repeat, "clock": time.perf_counter_ns}
        exec(src, namespace)
        _LOOPS[nargs] = namespace["loop"]
    return _LOOPS[nargs]


@dataclass
class Case:
    workload: str
    direction: str  # "encode" or "decode"
    impl: str
    fn: object
    data: object
    args: tuple = ()
    n: int = 1
    samples: list = field(default_factory=list)  # nanoseconds per operation, one per batch

    def run(self, n):
        return loop_for(len(self.args))(n, self.fn, self.data, *self.args)

    @property
    def best(self):
        return min(self.samples)

    @property
    def median(self):
        return statistics.median(self.samples)


def calibrate(case, batch_ns):
    """Pick the number of calls per batch so that one batch lasts about batch_ns."""
    n = 1
    while True:
        elapsed = case.run(n)
        if elapsed >= batch_ns / 8 or n >= 1 << 24:
            break
        n *= 4
    case.n = max(1, round(n * batch_ns / max(elapsed, 1)))


def measure(cases, rounds, batch_ns, rng, progress=None):
    gc_was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for case in cases:
            case.run(1)  # warm caches and lazy imports before calibrating
            calibrate(case, batch_ns)
        for r in range(rounds):
            order = list(cases)
            rng.shuffle(order)
            for case in order:
                case.samples.append(case.run(case.n) / case.n)
            gc.collect()
            if progress:
                progress(r + 1, rounds)
    finally:
        if gc_was_enabled:
            gc.enable()
