"""bson.arrow's reading against hostile arguments, files and schemas: each case a clear
exception or the right data, never a crash, a hang or memory the input only claims."""

import io
import os
import textwrap
import threading

import pytest

import bson
import bson.arrow
from bson.arrow import SchemaMismatch, infer_schema, open_stream, partitions, read_table, scan
from bson.decimal128 import Decimal128

from support import run_python
from support.files import OneShot
from support.threads import SANITIZED

pa = pytest.importorskip("pyarrow")

DOCS = b"".join(bson.encode({"a": i, "s": "x" * i}) for i in range(10))


@pytest.fixture
def bson_file(tmp_path):
    path = tmp_path / "docs.bson"
    path.write_bytes(DOCS)
    return path


@pytest.mark.parametrize(
    ("offset", "length", "error"),
    [
        # A huge offset once wrapped around to a small one and read from there; one past
        # what a signed 64-bit offset holds was an OverflowError.
        (2**63, None, ValueError),
        (2**63 - 1, None, ValueError),
        (2**64, None, ValueError),
        (2**64 + 20, None, ValueError),
        (0, 2**63, ValueError),
        (len(DOCS) + 1, None, ValueError),
        (0, len(DOCS) + 1, ValueError),
        (20, len(DOCS), ValueError),
    ],
)
@pytest.mark.parametrize("kind", ["bytes", "path"])
def test_a_range_outside_the_source_is_refused(bson_file, kind, offset, length, error):
    source = DOCS if kind == "bytes" else bson_file
    with pytest.raises(error):
        read_table(source, offset=offset, length=length)


def test_a_range_that_ends_at_the_source_end_reads(bson_file):
    for source in (DOCS, bson_file):
        assert read_table(source, offset=len(DOCS), length=0).num_rows == 0
        assert read_table(source, offset=20, length=len(DOCS) - 20).num_rows == 9


def test_partitions_into_more_parts_than_memory_can_count(bson_file):
    # The cuts were sized by parts + 1 entries, which overflowed to a tiny allocation.
    every_document = partitions(bson_file, 1000)
    assert len(every_document) == 10
    for parts in (2**62, 2**63 - 1, 10**9):
        assert partitions(bson_file, parts) == every_document


@pytest.mark.parametrize("scale", [2**31 - 1, -(2**31)])
def test_a_decimal_scale_at_the_int32_limits_is_a_mismatch(scale):
    schema = pa.schema([("d", pa.decimal128(10, scale))])
    data = bson.encode({"d": Decimal128("1E+6000")}) + bson.encode({"d": Decimal128("-1E-6000")})
    with pytest.raises(SchemaMismatch):
        read_table(data, schema)
    with pytest.warns(bson.arrow.MismatchWarning, match="made 2 values"):
        assert read_table(data, schema, on_mismatch="null").column("d").null_count == 2


class Reentrant(io.RawIOBase):
    """A file whose read() turns to the stream that reads it."""

    def __init__(self, action):
        self.data = io.BytesIO(DOCS)
        self.action = action
        self.stream = None

    def readable(self):
        return True

    def read(self, n=-1):
        if self.stream is not None:
            self.action(self.stream)
        return self.data.read(n)


@pytest.mark.parametrize(
    "action", [lambda s: s.close(), lambda s: next(iter(s)), lambda s: s.read_all()]
)
def test_a_file_that_reads_or_closes_its_own_stream_gets_an_error(action):
    # These waited for the stream's own lock forever.
    outcome = []

    def run():
        source = Reentrant(action)
        stream = open_stream(source, infer_schema(DOCS))
        source.stream = stream
        try:
            stream.read_all()
        except ValueError as error:
            outcome.append(str(error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(120)
    assert not thread.is_alive(), "the read hung"
    assert outcome and "from within its own file's read()" in outcome[0]


@pytest.mark.skipif(SANITIZED, reason="an address-space limit starves the sanitizer's shadow")
def test_a_claimed_length_costs_no_more_than_the_bytes_given(tmp_path):
    # A 3 MiB file whose first document claims 2 GiB: its window once grew to the claim.
    path = tmp_path / "claim.bson"
    path.write_bytes((0x7FFF0000).to_bytes(4, "little") + bytes(3 << 20))
    code = f"""
        import io, resource
        import pyarrow
        from bson.arrow import read_table
        from bson.errors import InvalidBSON
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (768 << 20), resource.RLIM_INFINITY))
        path = {str(path)!r}
        for source in (path, open(path, "rb"), io.BytesIO(open(path, "rb").read())):
            try:
                read_table(source, threads=1)
            except InvalidBSON as error:
                assert "runs past the end" in str(error), error
            else:
                raise AssertionError("read")
        """
    run_python(code)


SUBINTERPRETER = """
import _interpreters, sys, textwrap
interp = _interpreters.create(_interpreters.new_config("isolated", gil="shared"))
error = _interpreters.exec(interp, textwrap.dedent('''
    import io, bson
    from bson import arrow, _quern
    from bson.regex import Regex
    docs = b"".join(
        bson.encode({"a": i, "r": Regex(str(i)), "pad": "p" * 20000}) for i in range(2000)
    )
    for source in (docs, io.BytesIO(docs)):
        stream = arrow.open_stream(source, threads=4, batch_size=100)
        count = 0
        while _quern._arrow_next(stream._stream) is not None:
            count += 1
        assert count == 20, count
'''))
assert error is None, error.formatted
_interpreters.destroy(interp)
# The file's reads and the Extended JSON ran in the main interpreter, which imported bson then.
assert not [name for name in sys.modules if name.startswith("bson")], "ran in the main one"
"""


def test_a_sub_interpreters_stream_runs_its_python_in_that_interpreter():
    pytest.importorskip("_interpreters")
    run_python(SUBINTERPRETER)


# ---------------------------------------------------------------------------------------------
# bson.arrow.write against buffers that change while they are written: the sink's write() (called
# every 1 MiB) rewrites the offsets, sizes, views or indices of the batch being written, after
# validation. Each case runs in a child interpreter, where the crash it once was fails only it.

SINK_MUTATION = """
    import numpy as np, pyarrow as pa
    import bson, bson.arrow
    from bson.errors import InvalidDocument, InvalidStringData

    ROWS = 30_000
    WIDTH = 60
    text = np.frombuffer(b"x" * (ROWS * WIDTH), np.uint8).copy()
    offsets32 = (np.arange(ROWS + 1, dtype=np.int32) * WIDTH)
    offsets64 = offsets32.astype(np.int64)

    def buf(array):
        return pa.py_buffer(array)  # no copy: the sink writes into what the writer reads

    def half(array, value):
        array[len(array) // 2:] = value

    def case(kind):
        if kind == "string offsets":
            column = pa.Array.from_buffers(pa.string(), ROWS, [None, buf(offsets32), buf(text)])
            return column, lambda: half(offsets32, 2**31 - 1)
        if kind == "binary offsets":
            column = pa.Array.from_buffers(pa.binary(), ROWS, [None, buf(offsets32), buf(text)])
            return column, lambda: half(offsets32, -5)
        if kind == "large string offsets":
            column = pa.Array.from_buffers(
                pa.large_string(), ROWS, [None, buf(offsets64), buf(text)])
            return column, lambda: half(offsets64, 2**62)
        if kind == "invalid UTF-8":
            column = pa.Array.from_buffers(pa.string(), ROWS, [None, buf(offsets32), buf(text)])
            return column, lambda: half(text, 0xFF)
        items = pa.array(np.arange(ROWS * 4, dtype=np.int32) % 7)
        list_offsets = np.arange(ROWS + 1, dtype=np.int32) * 4
        if kind == "list offsets":
            column = pa.ListArray.from_buffers(
                pa.list_(pa.int32()), ROWS, [None, buf(list_offsets)], children=[items])
            return column, lambda: half(list_offsets, 2**30)
        if kind == "list view sizes":
            starts = np.arange(ROWS, dtype=np.int32) * 4
            sizes = np.full(ROWS, 4, np.int32)
            column = pa.Array.from_buffers(
                pa.list_view(pa.int32()), ROWS, [None, buf(starts), buf(sizes)], children=[items])
            return column, lambda: half(sizes, 2**31 - 1)
        if kind == "map offsets":
            keys = pa.array([f"k{i % 3}" for i in range(ROWS * 4)])
            entries = pa.StructArray.from_arrays([keys, items], ["key", "value"])
            column = pa.Array.from_buffers(
                pa.map_(pa.string(), pa.int32()), ROWS, [None, buf(list_offsets)],
                children=[entries])
            return column, lambda: half(list_offsets, -1)
        if kind == "map keys":
            key_text = np.frombuffer(b"ab" * (ROWS * 4), np.uint8).copy()
            key_offsets = np.arange(ROWS * 4 + 1, dtype=np.int32) * 2
            keys = pa.Array.from_buffers(
                pa.string(), ROWS * 4, [None, buf(key_offsets), buf(key_text)])
            entries = pa.StructArray.from_arrays([keys, items], ["key", "value"])
            column = pa.Array.from_buffers(
                pa.map_(pa.string(), pa.int32()), ROWS, [None, buf(list_offsets)],
                children=[entries])
            return column, lambda: half(key_text, 0)
        if kind == "dictionary indices":
            indices = np.arange(ROWS, dtype=np.int32) % 3
            values = pa.array(["a" * 50, "b" * 50, "c" * 50])
            column = pa.DictionaryArray.from_buffers(
                pa.dictionary(pa.int32(), pa.string()), ROWS, [None, buf(indices)], values)
            return column, lambda: half(indices, 2**31 - 1)
        if kind == "string views":
            views = np.zeros((ROWS, 4), np.int32)
            views[:, 0] = WIDTH  # longer than 12 bytes: in the variadic buffer
            views[:, 3] = np.arange(ROWS, dtype=np.int32) * WIDTH
            column = pa.Array.from_buffers(
                pa.string_view(), ROWS, [None, buf(views), buf(text)])
            return column, lambda: half(views[:, 3], 2**31 - 100)
        raise AssertionError(kind)

    for kind in KINDS:
        column, mutate = case(kind)
        table = pa.table({"v": column})
        calls = []

        class Sink:
            def write(self, chunk):
                calls.append(len(chunk))
                if len(calls) == 1:
                    mutate()

        try:
            bson.arrow.write(table, Sink())
        except (ValueError, InvalidDocument, InvalidStringData) as error:
            print(kind, "|", type(error).__name__, "|", error)
        else:
            raise AssertionError(f"{kind}: written without an error ({len(calls)} chunks)")
"""

SINK_MUTATIONS = {
    "string offsets": ("ValueError", "no longer agree with its buffers"),
    "binary offsets": ("ValueError", "no longer agree with its buffers"),
    "large string offsets": ("ValueError", "no longer agree with its buffers"),
    "invalid UTF-8": ("InvalidStringData", "is not valid UTF-8"),
    "list offsets": ("ValueError", "no longer agree with its buffers"),
    "list view sizes": ("ValueError", "the offset and size of value"),
    "map offsets": ("ValueError", "no longer agree with its buffers"),
    "map keys": ("InvalidDocument", "Key names must not contain the NULL byte"),
    "dictionary indices": ("ValueError", "the dictionary index of value"),
    "string views": ("ValueError", "lies outside its buffers"),
}


@pytest.mark.parametrize("kind", list(SINK_MUTATIONS))
def test_a_sink_that_changes_the_batch_being_written_gets_an_error(kind):
    pytest.importorskip("numpy")
    out = run_python(f"KINDS = [{kind!r}]\n" + textwrap.dedent(SINK_MUTATION))
    name, error, message = (part.strip() for part in out.strip().split("|"))
    assert name == kind
    assert error == SINK_MUTATIONS[kind][0]
    assert SINK_MUTATIONS[kind][1] in message
    assert "column 'v'" in message


def test_a_thread_that_rewrites_offsets_during_the_walk_never_crashes():
    # The walk runs without the interpreter lock: a thread flips the offsets back and forth the
    # whole time. Each write ends in the documents or a clean error. The last offset, which tells
    # the size of the text buffer (the C interface has no other), stays: a producer whose sizes
    # change while they are validated cannot be told from one whose buffers are that large.
    pytest.importorskip("numpy")
    code = """
        import threading
        import numpy as np, pyarrow as pa
        import bson.arrow

        rows, width = 20_000, 40
        offsets = np.arange(rows + 1, dtype=np.int32) * width
        good = offsets.copy()
        text = np.frombuffer(b"y" * (rows * width), np.uint8)
        column = pa.Array.from_buffers(
            pa.string(), rows, [None, pa.py_buffer(offsets), pa.py_buffer(text)])
        table = pa.table({"s": column, "d": pa.array(range(rows)).dictionary_encode()})
        stop = threading.Event()

        def flip():
            while not stop.is_set():
                offsets[1:-1:7] = 2**31 - 1
                offsets[:] = good

        thread = threading.Thread(target=flip)
        thread.start()
        outcomes = set()
        try:
            for _ in range(30):
                try:
                    bson.arrow.write(table)
                    outcomes.add("written")
                except ValueError as error:  # in the walk, or in the validation before it
                    assert "invalid Arrow array: " in str(error), error
                    outcomes.add("refused")
        finally:
            stop.set()
            thread.join()
        print(sorted(outcomes))
        """
    assert run_python(code).strip() in ("['written']", "['refused']", "['refused', 'written']")


# --- the reader's walk: mismatch facts, counts of nulls, fields outside the schema ---------


def test_a_path_of_many_long_names_is_cut_on_a_character_boundary():
    # Forty-one levels of two-byte characters: the path passes 512 bytes by far.
    name = "é" * 20
    value, arrow_type = "x", pa.int32()
    for _ in range(40):
        value, arrow_type = {name: value}, pa.struct([(name, arrow_type)])
    data = bson.encode({name: value})
    with pytest.raises(SchemaMismatch) as info:
        read_table(data, pa.schema([(name, arrow_type)]))
    path = info.value.path
    assert path.endswith("...") and len(path.encode()) < 512
    assert ".".join([name] * 41).startswith(path[:-3])


def _document(body):
    return len(body).to_bytes(4, "little") + body + b"\x00"


@pytest.mark.parametrize(
    "body",
    [
        b"\x10\xc3\x28\x00" + bytes(4),  # a name that is not UTF-8
        b"\x03z\x00" + _document(b"\x02s\x00\x02\x00\x00\x00\xff\x00"),  # bad text within
    ],
    ids=["name", "nested value"],
)
def test_a_field_outside_the_schema_is_checked_before_it_is_named(body):
    data = bson.encode({"a": 1}) + _document(body)
    with pytest.raises(bson.errors.InvalidBSON, match="document 1"):
        read_table(data, infer_documents=1)


def test_counts_read_while_other_threads_read_the_stream():
    docs = [{"a": "x" if i % 2 else i} for i in range(4000)]
    stream = open_stream(b"".join(bson.encode(d) for d in docs), pa.schema([("a", pa.int64())]),
                         batch_size=7, threads=3, on_mismatch="null")
    seen = []
    done = threading.Event()

    def poll():
        while not done.is_set():
            seen.append(stream.mismatches)

    def take():
        while bson._quern._arrow_next(stream._stream) is not None:
            pass

    poller = threading.Thread(target=poll)
    poller.start()
    readers = [threading.Thread(target=take) for _ in range(3)]
    for thread in readers:
        thread.start()
    for thread in readers:
        thread.join()
    done.set()
    poller.join()
    assert seen == sorted(seen) and stream.mismatches == 2000


def test_a_file_that_reads_its_streams_count_gets_it():
    # The count is read without the stream's lock, which the file's read() runs under.
    counts = []
    rows = []

    def run():
        source = Reentrant(lambda s: counts.append(s.mismatches))
        stream = open_stream(source, pa.schema([("a", pa.string())]), on_mismatch="null")
        source.stream = stream
        rows.append(stream.read_all().num_rows)

    with pytest.warns(bson.arrow.MismatchWarning, match="10 values"):
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(120)
    assert not thread.is_alive(), "the read hung"
    assert rows == [10] and counts and counts[0] == 0


# --- Sources: pipes, paths and file objects that lie ---------------------------------------

# A FIFO fed by a thread of the same process: reading it held the interpreter lock in read(2),
# so the writer could never write the rest and both waited forever. Run in a child with a
# timeout, so that a regression fails rather than hangs the suite.
FIFO_READERS = """
import os, tempfile, threading
import pyarrow as pa
import bson
from bson.arrow import infer_schema, open_stream, partitions, read_table

docs = [{"a": i, "pad": "p" * 200} for i in range(3000)] + [{"a": 1, "late": "x"}]
data = b"".join(bson.encode(d) for d in docs)
folder = tempfile.mkdtemp()

def fed(name, payload=data):
    fifo = os.path.join(folder, name)
    os.mkfifo(fifo)
    def feed():
        with open(fifo, "wb") as f:
            for i in range(0, len(payload), 4096):
                f.write(payload[i : i + 4096])
    threading.Thread(target=feed, daemon=True).start()
    return fifo

expected = read_table(data)
assert expected.schema.names == ["a", "pad", "late"]
assert read_table(fed("table")).equals(expected)
assert read_table(fed("bounded"), infer_documents=10, unexpected_field="ignore").num_rows == len(docs)
assert read_table(fed("schema"), expected.schema).equals(expected)
assert open_stream(fed("stream"), unexpected_field="ignore").read_all().num_rows == len(docs)
assert open_stream(fed("whole"), infer_documents=None).read_all().equals(expected)
assert infer_schema(fed("infer")) == expected.schema
with open(fed("file"), "rb") as f:
    assert read_table(f).equals(expected)
try:
    read_table(fed("short"), length=len(data) + 1)
except ValueError as error:
    assert "within the source" in str(error), error
else:
    raise AssertionError("a range past the FIFO's end was read")
# A pipe has no offsets: a clear refusal, not the bare "Illegal seek" of lseek.
for offset in (4, len(data) + 100):
    try:
        read_table(fed(f"offset {offset}"), offset=offset)
    except ValueError as error:
        assert "a pipe, which cannot start at an offset" in str(error), error
    else:
        raise AssertionError("a FIFO read from an offset")
# partitions refuses a FIFO without waiting for a writer.
os.mkfifo(os.path.join(folder, "unfed"))
try:
    partitions(os.path.join(folder, "unfed"), 2)
except OSError as error:
    assert "regular file" in str(error), error
else:
    raise AssertionError("partitions of a FIFO")
print("ok")
"""


def test_a_fifo_fed_by_a_thread_of_this_process_is_read():
    assert run_python(FIFO_READERS, timeout=60).strip() == "ok"


# Ctrl-C while a FIFO's writer is silent (or has not opened it yet): the native wait retried
# on EINTR without running the signal's handler, so the KeyboardInterrupt came only once the
# writer wrote or closed, if ever. A handler that does not raise lets the reading go on.
FIFO_INTERRUPTED = """
import os, signal, tempfile, threading, time
import bson
from bson.arrow import infer_schema, open_stream, read_table

folder = tempfile.mkdtemp()
main = threading.main_thread().ident
docs = [{"a": i} for i in range(5)]
data = b"".join(bson.encode(d) for d in docs)

def silent(name, opened=True):
    fifo = os.path.join(folder, name)
    os.mkfifo(fifo)
    resume = threading.Event()
    def feed():
        if opened:
            with open(fifo, "wb") as f:
                f.write(data[:10])
                f.flush()
                resume.wait()
                f.write(data[10:])
    threading.Thread(target=feed, daemon=True).start()
    return fifo, resume

def interrupt_soon(then=None):
    def fire():
        time.sleep(0.3)
        signal.pthread_kill(main, signal.SIGINT)
        if then is not None:
            time.sleep(0.2)
            then()
    threading.Thread(target=fire, daemon=True).start()

cases = {
    "read_table": lambda fifo: read_table(fifo),
    "read_table schema": lambda fifo: read_table(fifo, infer_schema(data)),
    "open_stream": lambda fifo: open_stream(fifo).read_all(),
    "infer_schema": lambda fifo: infer_schema(fifo),
}
for name, read in cases.items():
    for opened in (True, False):
        fifo, _ = silent(f"{name} {opened}", opened)
        interrupt_soon()
        start = time.monotonic()
        try:
            read(fifo)
        except KeyboardInterrupt:
            assert time.monotonic() - start < 5, name
        else:
            raise AssertionError(f"{name}: no KeyboardInterrupt")

seen = []
signal.signal(signal.SIGINT, lambda *args: seen.append(1))
fifo, resume = silent("handled")
interrupt_soon(then=resume.set)
assert read_table(fifo).to_pylist() == docs and seen == [1]
print("ok")
"""


def test_sigint_interrupts_the_wait_on_a_silent_fifo():
    assert run_python(FIFO_INTERRUPTED, timeout=60).strip() == "ok"


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "read",
    [read_table, infer_schema, open_stream, scan, lambda p: partitions(p, 2)],
    ids=["read_table", "infer_schema", "open_stream", "scan", "partitions"],
)
@pytest.mark.parametrize("form", [str, FsPath, lambda p: FsPath(p.encode())])
def test_a_path_with_a_nul_is_refused(tmp_path, monkeypatch, read, form):
    # The part before the NUL names a file that exists: it was read in its place.
    (tmp_path / "real.bson").write_bytes(DOCS)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="null"):
        read(form("real.bson\x00.other"))


@pytest.mark.parametrize(
    ("make", "offset", "length"),
    [
        (lambda: io.BytesIO(DOCS), len(DOCS) + 1, None),
        (lambda: io.BytesIO(DOCS), 2**40, None),
        (lambda: io.BytesIO(DOCS), 2**63, None),
        (lambda: io.BytesIO(DOCS), 0, 2**64),
        (lambda: io.BytesIO(DOCS), 0, len(DOCS) + 1),
        (lambda: io.BytesIO(DOCS), 20, len(DOCS)),
        (lambda: OneShot(DOCS), 0, len(DOCS) + 1),
    ],
)
def test_a_range_outside_a_file_object_is_refused(make, offset, length):
    # Past the end a file object read no rows where bytes and paths are refused.
    with pytest.raises(ValueError, match="within the source"):
        read_table(make(), offset=offset, length=length)
    with pytest.raises(ValueError, match="within the source"):
        read_table(make(), infer_schema(DOCS), offset=offset, length=length)


class Lying(io.RawIOBase):
    """A file whose seeking lies or fails, in the way `how` says."""

    def __init__(self, how):
        self.data = io.BytesIO(DOCS)
        self.how = how

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.data.readinto(buffer)

    def seekable(self):
        if self.how == "seekable raises":
            raise OSError("no idea")
        return True

    def tell(self):
        if self.how == "tell raises":
            raise OSError("tell failed")
        return self.data.tell()

    def seek(self, position, whence=0):
        if self.how == "seek raises":
            raise OSError("seek failed")
        if self.how == "seek stays":
            return position
        return self.data.seek(position, whence)


@pytest.mark.parametrize("how", ["seekable raises", "tell raises", "seek raises", "seek stays"])
def test_a_file_that_cannot_go_back_after_inference_gets_an_error(how):
    # One whose seek() did nothing was read from its end: no rows.
    with pytest.raises(OSError):
        read_table(Lying(how))


def test_a_scan_of_a_file_whose_seek_stays_gets_an_error():
    # Each stream of a scan seeks to its own position before every read: one whose seek()
    # did nothing read from the end, and the scan gave no rows without a word.
    source = scan(Lying("ok"), infer_schema(DOCS))
    source._source.how = "seek stays"
    with pytest.raises(OSError, match="did not seek back"):
        source.to_table()
    with pytest.raises(OSError, match="did not seek back"):
        scan(Lying("seek stays"))


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_a_source_that_fails_while_inferred_leaves_nothing_open(tmp_path):
    class Failing(OneShot):
        def readinto(self, buffer):
            if self.data.tell() > 100:
                raise OSError(5, "the disk is gone")
            return self.data.readinto(memoryview(buffer)[:50])

    before = open_fds()
    for _ in range(3):
        with pytest.raises(OSError, match="the disk is gone"):
            read_table(Failing(DOCS))
        assert read_table(OneShot(DOCS)).num_rows == 10
        assert infer_schema(OneShot(DOCS)).names == ["a", "s"]
    assert open_fds() == before


def test_threads_scanning_one_file_each_read_all_of_it(tmp_path):
    # Past the 1 MiB window, so that each stream reads the file in several pieces, which
    # interleave with the other streams' reads.
    data = b"".join(bson.encode({"a": i, "s": "x" * 1000}) for i in range(3000))
    expected = read_table(data)
    (tmp_path / "big.bson").write_bytes(data)
    with open(tmp_path / "big.bson", "rb") as f:
        source = scan(f, batch_size=500, threads=1)
        tables = []

        def run():
            for _ in range(5):
                tables.append(source.to_table())

        threads = [threading.Thread(target=run) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert len(tables) == 20 and all(t.equals(expected) for t in tables)


@pytest.mark.skipif(SANITIZED, reason="an address-space limit starves the sanitizer's shadow")
def test_whole_input_inference_reads_in_bounded_memory(tmp_path):
    # 96 MiB of documents read through twice (inferred, then decoded batch by batch) with 48 MiB
    # of address space to spare: neither pass may hold the file.
    path = tmp_path / "big.bson"
    document = bson.encode({"a": 1, "s": "x" * 1000})
    with open(path, "wb") as f:
        for _ in range(96):
            f.write(document * ((1 << 20) // len(document)))
    code = f"""
        import io, resource
        import pyarrow
        from bson import _quern
        from bson.arrow import infer_schema, open_stream

        class OneShot(io.RawIOBase):
            def __init__(self, f):
                self.f = f
            def readable(self):
                return True
            def readinto(self, buffer):
                return self.f.readinto(buffer)

        path = {str(path)!r}
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), resource.RLIM_INFINITY))
        assert infer_schema(path).names == ["a", "s"]
        for source in (path, OneShot(open(path, "rb", buffering=0))):
            stream = open_stream(source, infer_documents=None, threads=1, batch_size=1000)
            rows = 0
            while (batch := _quern._arrow_next(stream._stream)) is not None:
                rows += 1
            stream.close()
            assert rows > 90, rows
        """
    run_python(code)
