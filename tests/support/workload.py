"""Encoding and decoding whose callbacks yield the interpreter lock mid-call, for many threads.

Every callback the codec runs (fallback and custom encoders, a mapping's protocol, utcoffset
on both sides, the document class) sleeps for zero seconds, which hands the lock to another
thread while a document is half written or half read. Some encoders encode a document of their
own from inside the outer one. The documents range from a few bytes to past the encoder's
static scratch area, so that one thread holds that area while others start and finish their
own encodings. `check` compares every result with the one computed before the threads start.

Importable in any interpreter: it keeps its state in the objects `Workload` makes.
"""

import collections.abc
import datetime
import threading
import time

import bson
from bson import SON, CodecOptions, TypeCodec, TypeRegistry


class Meter:
    """How many threads are in the middle of a callback, and the most that ever were at once."""

    def __init__(self):
        self.inside = 0
        self.peak = 0


class Workload:
    def __init__(self, tag="main", meter=None):
        self.tag = tag
        self.meter = meter or Meter()
        self.options = self._options()
        self.documents = self._documents()
        self.expected = [self._round_trip(document) for document in self.documents]

    def yielding(self):
        """Counts this thread as inside a callback while it gives the lock away."""
        meter = self.meter
        meter.inside += 1
        meter.peak = max(meter.peak, meter.inside)
        time.sleep(0)
        meter.inside -= 1

    def _options(self):
        workload = self

        class Zone(datetime.tzinfo):
            def utcoffset(self, dt):
                workload.yielding()
                return datetime.timedelta(hours=2)

            def dst(self, dt):
                return datetime.timedelta(0)

        class Document(dict):
            def __setitem__(self, key, value):
                workload.yielding()
                super().__setitem__(key, value)

        class Codec(TypeCodec):
            python_type = Custom
            bson_type = int

            def transform_python(self, value):
                workload.yielding()
                # An encoding of its own while the outer one is half written.
                return bson.encode({"inner": value.n, "tag": workload.tag})

            def transform_bson(self, value):
                workload.yielding()
                return value + 1

        def fallback(value):
            workload.yielding()
            return [value.n, workload.tag]

        self.zone = Zone()
        return CodecOptions(
            document_class=Document,
            tz_aware=True,
            tzinfo=self.zone,
            type_registry=TypeRegistry([Codec()], fallback_encoder=fallback),
        )

    def _documents(self):
        workload = self

        class Yielding(collections.abc.Mapping):
            def __init__(self, items):
                self._items = dict(items)

            def __iter__(self):
                workload.yielding()
                return iter(list(self._items))

            def __getitem__(self, key):
                workload.yielding()
                return self._items[key]

            def __len__(self):
                return len(self._items)

        def hooks(n):
            return {
                "custom": Custom(n),
                "fallback": Other(n),
                "when": datetime.datetime(2001, 2, 3, 4, 5, 6, 7000, tzinfo=self.zone),
                "mapping": Yielding({"k": n, "son": SON([("z", n)])}),
            }

        def spread(size):
            # Callbacks before, among and after `size` bytes of text.
            piece = "abcdefghijklmnopqrstuvw" * (size // 23 // 4 + 1)
            return {
                "h0": hooks(0),
                "t0": piece,
                "h1": hooks(1),
                "t1": [piece, hooks(2), piece],
                "t2": piece,
                "h3": hooks(3),
            }

        return [
            {"_id": 1, **hooks(7)},
            spread(20_000),
            spread(900_000),  # inside a 1 MiB scratch area from start to end
            spread(3_000_000),  # past it
        ]

    def _round_trip(self, document):
        data = bson.encode(document, codec_options=self.options)
        return data, bson.decode(data, self.options)

    def check(self, rounds):
        """Every document encoded and decoded `rounds` times, each result the expected one."""
        for _ in range(rounds):
            for document, (data, value) in zip(self.documents, self.expected):
                got = bson.encode(document, codec_options=self.options)
                if got != data:
                    raise AssertionError(f"{self.tag}: encoded {len(got)} bytes unlike expected")
                back = bson.decode(data, self.options)
                if back != value:
                    raise AssertionError(f"{self.tag}: decoded a different value")
            stream = bson.encode_all(self.documents, codec_options=self.options)
            if stream != b"".join(data for data, _ in self.expected):
                raise AssertionError(f"{self.tag}: encoded a different stream")
            small = [data for data, _ in self.expected[:2]]
            if bson.decode_all(b"".join(small), self.options) != [v for _, v in self.expected[:2]]:
                raise AssertionError(f"{self.tag}: decoded a different stream")


class Custom:
    def __init__(self, n):
        self.n = n


class Other:
    def __init__(self, n):
        self.n = n


def run_threads(targets):
    """Runs each target on a thread of its own, all at once; the first failure is raised here."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # reported by the caller's thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
