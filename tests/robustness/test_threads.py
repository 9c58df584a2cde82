"""Many threads encoding and decoding at once, their callbacks handing the interpreter lock to
one another mid-call, get exactly what one thread gets."""

import sys

import pytest

from support.threads import SANITIZED
from support.workload import Meter, Workload, run_threads

THREADS = 8
ROUNDS = 2 if SANITIZED else 6


@pytest.fixture
def frequent_switches():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


@pytest.mark.slow
def test_threads_get_the_results_of_one_thread(frequent_switches):
    workload = Workload()
    run_threads([lambda: workload.check(ROUNDS)] * THREADS)
    # The encodings and decodings really did overlap, each stopped mid-call.
    assert workload.meter.peak >= 2


@pytest.mark.slow
def test_threads_with_workloads_of_their_own(frequent_switches):
    # Each thread has its own options and callbacks; the encoder's shared scratch area is the
    # only thing they could trample.
    meter = Meter()
    workloads = [Workload(f"thread-{n}", meter) for n in range(THREADS)]
    run_threads([lambda w=w: w.check(ROUNDS) for w in workloads])
    assert meter.peak >= 2
