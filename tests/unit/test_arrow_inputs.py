"""bson.arrow's compressed, remote and counted inputs: every format from every source kind gives
the plain table, a bad stream is an error and never a shorter table, input that only looks
compressed is read as BSON, memory stays bounded however far content expands, and progress
counts every input byte."""

import bz2
import gc
import gzip
import io
import itertools
import lzma
import sys
import threading
import time
import tracemalloc
import types

import pytest

import bson
from bson.arrow import infer_schema, open_stream, partitions, read_table, scan
from support.files import OneShot

pa = pytest.importorskip("pyarrow")

DOCS = [{"a": i, "s": "x" * (i % 40), "d": {"e": float(i)}} for i in range(6000)]
DATA = b"".join(bson.encode(d) for d in DOCS)
TABLE = read_table(DATA)


def _zstd():
    try:
        from compression import zstd
    except ImportError:
        zstd = pytest.importorskip("backports.zstd")
    # With the checksum that the zstd command writes, so that corrupt content is found.
    options = {zstd.CompressionParameter.checksum_flag: 1}
    return lambda data: zstd.compress(data, options=options)


FORMATS = {
    "gzip": lambda: gzip.compress,
    "bz2": lambda: bz2.compress,
    "xz": lambda: lzma.compress,
    "zstd": _zstd,
}

# Each source kind over a blob, made afresh per use.
SOURCES = {
    "bytes": lambda blob, path: blob,
    "path": lambda blob, path: path,
    "file": lambda blob, path: open(path, "rb"),
    "one-shot file": lambda blob, path: OneShot(blob),
}


@pytest.fixture
def make(tmp_path):
    """make(blob, kind): `blob` as a source of that kind, closed at the test's end."""
    made = []

    def source(blob, kind):
        path = tmp_path / f"{len(made)}.bin"
        path.write_bytes(blob)
        made.append(SOURCES[kind](blob, path))
        return made[-1]

    yield source
    for source in made:
        if hasattr(source, "close"):
            source.close()


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("name", FORMATS)
def test_compressed_content_reads_as_the_plain_content(name, kind, make):
    compress = FORMATS[name]()
    half = DATA.index(bson.encode(DOCS[3000]))
    # Two members or streams end to end, as `cat a.gz b.gz` makes.
    blob = compress(DATA[:half]) + compress(DATA[half:])
    assert read_table(make(blob, kind)).equals(TABLE)
    assert infer_schema(make(blob, kind)) == TABLE.schema
    with open_stream(make(blob, kind), batch_size=700) as stream:
        assert pa.Table.from_batches(list(stream)).equals(TABLE)
    if kind != "one-shot file":
        records = scan(make(blob, kind))  # every stream decompresses afresh
        assert records.to_table().equals(TABLE) and records.to_table().equals(TABLE)


@pytest.mark.parametrize("name", FORMATS)
def test_a_truncated_or_corrupt_stream_is_an_error_never_a_short_table(name, tmp_path):
    blob = FORMATS[name]()(DATA)
    bad = {
        "cut in the middle": (blob[: len(blob) // 2], EOFError),
        "cut before the end": (blob[:-3], EOFError),
        "corrupt": (blob[:200] + bytes(b ^ 0x5A for b in blob[200:260]) + blob[260:], ValueError),
        "trailing bytes": (blob + b"not a stream", ValueError),
    }
    for what, (data, error) in bad.items():
        path = tmp_path / "bad.bin"
        path.write_bytes(data)
        for source in (data, path):
            with pytest.raises((error, EOFError) if what == "corrupt" else error):
                read_table(source, TABLE.schema)
    # Zero padding after a whole stream is no data, and allowed.
    assert read_table(blob + bytes(8)).equals(TABLE)


def test_bson_that_begins_as_gzip_does_is_read_as_bson():
    # A first document of 0x00088B1F bytes: its length prefix is gzip's magic 1F 8B 08 00.
    length = 0x00088B1F
    pad = length - len(bson.encode({"p": b""}))
    first = bson.encode({"p": b"\0" * pad})
    assert first[:4] == b"\x1f\x8b\x08\x00"
    data = first + bson.encode({"p": b"x"})
    assert read_table(data).column("p").to_pylist() == [b"\0" * pad, b"x"]
    # gzip's magic followed by what is neither: told, not taken for either.
    with pytest.raises(ValueError, match="neither gzip nor BSON"):
        read_table(b"\x1f\x8b\x08\x00" + b"\xee" * 100)


def _member_bomb(mebibytes):
    """gzip of `mebibytes` MiB of documents, a few kilobytes each way: one member repeated."""
    doc = bson.encode({"s": "z" * 1000})
    block = doc * ((1 << 20) // len(doc))
    return gzip.compress(block, 9) * mebibytes, len(block) * mebibytes


def _decompressing_threads():
    return [t for t in threading.enumerate() if t.name.startswith("bson gzip")]


def test_memory_stays_bounded_and_a_consumer_may_stop_early(tmp_path):
    blob, size = _member_bomb(384)
    assert len(blob) < size // 100
    path = tmp_path / "bomb.bson.gz"
    path.write_bytes(blob)
    tracemalloc.start()
    try:
        with open_stream(path, batch_size=1000) as stream:
            batches = iter(stream)
            assert next(batches).num_rows == 1000
            time.sleep(0.3)  # time for the decompressing thread to run as far ahead as it may
            held, _ = tracemalloc.get_traced_memory()
        assert held < 48 << 20  # the pieces waiting: 32 MiB and one more
    finally:
        tracemalloc.stop()
    # One dropped unclosed, midway, goes as well.
    next(iter(open_stream(path, batch_size=1000)))
    gc.collect()
    deadline = time.monotonic() + 5
    while _decompressing_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not _decompressing_threads()


def test_a_stream_handed_on_stays_its_consumers_once_closed(tmp_path):
    # Past the reader's first window, so that most is read after the close.
    with open_stream(gzip.compress(DATA * 20), batch_size=500) as stream:
        reader = pa.RecordBatchReader.from_stream(stream)
    assert reader.read_all().equals(pa.concat_tables([TABLE] * 20))


def test_two_streams_of_one_compressed_file_side_by_side(tmp_path):
    path = tmp_path / "docs.bson.gz"
    path.write_bytes(gzip.compress(DATA))
    with open(path, "rb") as file:
        records = scan(file)
        with records.open_stream(batch_size=500) as one, records.open_stream(batch_size=700) as two:
            rows = [b for pair in itertools.zip_longest(one, two) for b in pair if b is not None]
        assert sum(b.num_rows for b in rows) == 2 * len(DOCS)
        file.seek(0)
        assert infer_schema(file) == TABLE.schema and file.tell() == 0  # left where it was


class Lying(io.RawIOBase):
    """A seekable gzip file whose reads go wrong after the first `good` bytes."""

    def __init__(self, data, good, fault):
        self.file = io.BytesIO(data)
        self.good = good
        self.fault = fault

    def readable(self):
        return True

    def read(self, n=-1):
        if self.file.tell() >= self.good:
            return self.fault()
        return self.file.read(n if n >= 0 else self.good)


def _raise():
    raise OSError(5, "Input/output error")


@pytest.mark.parametrize(
    ("fault", "error"),
    [(lambda: "text", TypeError), (lambda: None, BlockingIOError), (_raise, OSError)],
)
def test_a_file_that_goes_wrong_midway_is_its_own_error(fault, error):
    blob = gzip.compress(DATA)
    with pytest.raises(error):
        read_table(Lying(blob, len(blob) // 2, fault), TABLE.schema)


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda path: read_table(path, offset=0, length=10), "compressed"),
        (lambda path: partitions(path, 4), "gzip-compressed"),
        (lambda path: partitions("memory://x.bson", 4), "URL"),
        (lambda path: read_table(path, storage_options={}), "URL"),
    ],
)
def test_what_cannot_be_split_or_has_no_storage_is_refused(call, match, tmp_path):
    path = tmp_path / "docs.bson.gz"
    path.write_bytes(gzip.compress(DATA))
    with pytest.raises(ValueError, match=match):
        call(path)


def test_urls_open_through_fsspec(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    memory = fsspec.filesystem("memory")
    memory.pipe("/inputs/docs.bson", DATA)
    memory.pipe("/inputs/docs.bson.gz", gzip.compress(DATA))
    (tmp_path / "docs.bson").write_bytes(DATA)
    for url in ("memory://inputs/docs.bson", "memory://inputs/docs.bson.gz", f"file://{tmp_path}/docs.bson"):
        assert read_table(url).equals(TABLE)
        assert infer_schema(url, 10) == TABLE.schema
        records = scan(url)
        assert records.to_table().equals(TABLE) and records.to_table().equals(TABLE)
    with pytest.raises(FileNotFoundError):
        read_table("memory://inputs/missing.bson")


class Bar:
    def __init__(self, total, **options):
        self.total = total
        self.counted = 0
        self.closed = False
        BARS.append(self)

    def update(self, n):
        self.counted += n

    def close(self):
        self.closed = True


BARS = []


@pytest.mark.parametrize("compressed", [False, True])
def test_progress_counts_every_input_byte_on_a_terminal(compressed, tmp_path, monkeypatch):
    big = DATA * 3  # past the 8 MiB from which a bar shows
    while len(big) < 9 << 20:
        big += big
    blob = gzip.compress(big, 0) if compressed else big  # stored: as big
    path = tmp_path / "big.bson"
    path.write_bytes(blob)
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=Bar))
    BARS.clear()
    read_table(path, TABLE.schema, progress=True)
    assert not BARS  # not a terminal: silent
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    table = read_table(path, progress=True)  # a bar for the inference, one for the reading
    assert table.num_rows == len(big) // len(DATA) * len(DOCS)
    assert [(b.total, b.counted, b.closed) for b in BARS] == [(len(blob), len(blob), True)] * 2
    BARS.clear()
    with scan(path, TABLE.schema, progress=True).open_stream() as stream:
        stream.read_all()
    assert [(b.counted, b.closed) for b in BARS] == [(len(blob), True)]


def test_the_command_converts_compressed_input(tmp_path):
    from bson import _cli

    pq = pytest.importorskip("pyarrow.parquet")
    source = tmp_path / "docs.bson.xz"
    source.write_bytes(lzma.compress(DATA))
    target = tmp_path / "docs.parquet"
    assert _cli.main(["convert", str(source), str(target)]) == 0
    assert pq.read_table(target).equals(TABLE)
