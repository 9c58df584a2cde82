"""bson.arrow's sources: every kind (buffers, paths, seekable and one-shot files, pipes) gives
the same table, inference over the whole input loses no field first seen late and no byte of a
source read once, and a Scan is read again and again under one schema."""

import io
import os
import struct
import tempfile

import pytest

import bson
from bson.arrow import MismatchWarning, Scan, SchemaMismatch, infer_schema, open_stream, read_table, scan
from bson.errors import InvalidBSON
from bson.regex import Regex
from support import run_python
from support.files import OneShot

pa = pytest.importorskip("pyarrow")

# A field first seen at document 3,000, past any bounded inference; padding past the 1 MiB
# window, so that inference and reading each take several reads.
LATE_AT = 3000
DOCS = [{"a": i, "pad": "p" * 300} for i in range(LATE_AT)] + [
    {"a": LATE_AT, "late": "x"},
    {"a": LATE_AT + 1},
]
DATA = b"".join(bson.encode(d) for d in DOCS)
NAMES = ["a", "pad", "late"]


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "docs.bson"
    p.write_bytes(DATA)
    return p


# Each source kind over DATA, made afresh per use.
SOURCES = {
    "bytes": lambda path: DATA,
    "bytearray": lambda path: bytearray(DATA),
    "memoryview": lambda path: memoryview(DATA),
    "str path": lambda path: str(path),
    "Path": lambda path: path,
    "file": lambda path: open(path, "rb"),
    "unbuffered file": lambda path: open(path, "rb", buffering=0),
    "BytesIO": lambda path: io.BytesIO(DATA),
    "one-shot file": lambda path: OneShot(DATA),
}


@pytest.fixture
def make(path):
    """make(kind): a fresh source of that kind, closed (when a file) at the test's end."""
    made = []

    def source(kind):
        made.append(SOURCES[kind](path))
        return made[-1]

    yield source
    for source in made:
        if hasattr(source, "close"):
            source.close()


EXPECTED = pa.Table.from_pylist(
    DOCS, schema=pa.schema([("a", pa.int32()), ("pad", pa.string()), ("late", pa.string())])
)


@pytest.mark.parametrize("kind", SOURCES)
def test_a_field_first_seen_late_is_a_column_from_every_source(kind, make):
    assert read_table(make(kind), batch_size=1000).equals(EXPECTED)
    assert infer_schema(make(kind)) == EXPECTED.schema
    with open_stream(make(kind), infer_documents=None) as stream:
        assert stream.read_all().equals(EXPECTED)


@pytest.mark.parametrize("kind", SOURCES)
def test_open_stream_infers_from_the_first_thousand_documents(kind, make):
    with open_stream(make(kind)) as stream:
        assert stream.schema.names == ["a", "pad"]
    assert infer_schema(make(kind), documents=LATE_AT).names == ["a", "pad"]
    assert read_table(make(kind), infer_documents=LATE_AT + 1).schema.names == NAMES


def test_a_seekable_file_is_read_from_where_it_was(path):
    header = b"not BSON"
    with open(path.with_suffix(".h"), "wb") as f:
        f.write(header + DATA)
    for source in (open(path.with_suffix(".h"), "rb"), io.BytesIO(header + DATA)):
        with source:
            source.seek(len(header))
            assert infer_schema(source).names == NAMES
            assert source.tell() == len(header)
            assert read_table(source).num_rows == len(DOCS)
            source.seek(len(header))
            bounded = read_table(source, infer_documents=1, unexpected_field="ignore")
            assert bounded.schema.names == ["a", "pad"]


@pytest.mark.parametrize("kind", ["bytes", "Path", "file", "BytesIO"])
def test_a_range_infers_from_the_range_alone(kind, make):
    start = sum(len(bson.encode(d)) for d in DOCS[:LATE_AT])
    table = read_table(make(kind), offset=start, length=len(DATA) - start)
    assert table.to_pylist() == [{"a": LATE_AT, "late": "x"}, {"a": LATE_AT + 1, "late": None}]
    assert read_table(make(kind), offset=0, length=start).schema.names == ["a", "pad"]


def test_a_document_larger_than_the_window_is_inferred_and_read(tmp_path):
    big = {"a": 1, "blob": b"b" * (3 << 20), "nested": {"k": "v"}}
    docs = [{"a": 0}, big, {"a": 2, "after": True}]
    data = b"".join(bson.encode(d) for d in docs)
    p = tmp_path / "big.bson"
    p.write_bytes(data)
    for source in (p, OneShot(data), io.BytesIO(data), data):
        table = read_table(source, threads=2)
        assert table.schema.names == ["a", "blob", "nested", "after"]
        assert table.column("blob")[1].as_py() == big["blob"]


@pytest.mark.parametrize(
    ("tail", "match"),
    [
        (b"\x03\x00\x00\x00", "document 3001 at byte"),  # a size no document has
        (bson.encode({"z": 1})[:-3], "document 3001 at byte"),  # cut short
        (b"\x0c\x00\x00\x00\x10z\x00\x01\x00\x00\x00\x01", "document 3001 at byte"),  # bad end
    ],
)
def test_invalid_bson_is_reported_alike_from_every_source(tmp_path, tail, match):
    data = DATA[: -len(bson.encode(DOCS[-1]))] + tail
    p = tmp_path / "bad.bson"
    p.write_bytes(data)
    messages = set()
    for source in (data, p, io.BytesIO(data), OneShot(data)):
        with pytest.raises(InvalidBSON, match=match) as caught:
            read_table(source)
        messages.add(str(caught.value))
    assert len(messages) == 1


def deep_with(inner, levels=60):
    for _ in range(levels):
        inner = {"d": inner}
    return bson.encode(inner)


# Input that is invalid BSON at document 3, at byte 36: past the whole-document hop, inside a
# value that inference need not walk (deeper than a schema nests, the bytes of a rare type), or
# in the framing.
GOOD = b"".join(bson.encode({"a": i}) for i in range(3))
INVALID_AT_3 = {
    "garbage": struct.pack("<i", 20) + b"\x03a\x00" + struct.pack("<i", 100) + b"\x00" * 9,
    "a size no document has": b"\xff\xff\xff\x7f" + b"\x00" * 8,
    "cut short": bson.encode({"z": 1})[:-3],
    "a short prefix": b"\x05\x00",
    "a bad end": b"\x0c\x00\x00\x00\x10z\x00\x01\x00\x00\x00\x01",
    "deep inside": deep_with({"v": 1}).replace(b"\x10v\x00", b"\x2av\x00"),
    "a string that is not UTF-8": bson.encode({"s": "x"}).replace(b"x\x00", b"\xff\x00"),
    "a regex cut short": bson.encode({"r": Regex("a", "i")})[:-4] + b"\x00\x00\x00",
}


@pytest.mark.parametrize("fault", list(INVALID_AT_3))
def test_inference_reports_invalid_bson_as_the_reading_does(tmp_path, fault):
    # Inference said nothing: an empty schema for garbage, the prefix's for a corrupt tail.
    data = GOOD + INVALID_AT_3[fault]
    if fault == "garbage":
        data = INVALID_AT_3[fault]
    p = tmp_path / "bad.bson"
    p.write_bytes(data)
    with pytest.raises(InvalidBSON) as read:
        read_table(data)
    expected = str(read.value)
    assert expected.startswith("invalid BSON in document 0 at byte 0" if fault == "garbage"
                               else "invalid BSON in document 3 at byte 36")
    for source in (lambda: data, lambda: p, lambda: io.BytesIO(data), lambda: OneShot(data)):
        for documents in (None, 4, 1000):
            with pytest.raises(InvalidBSON) as inferred:
                infer_schema(source(), documents)
            assert str(inferred.value) == expected
    if fault != "garbage":
        # A bounded inference checks the documents it reads, not beyond.
        assert infer_schema(data, 3).names == ["a"]


def test_inference_of_an_endless_run_of_zeros_is_invalid_bson():
    for read in (infer_schema, read_table):
        with pytest.raises(InvalidBSON, match="document 0 at byte 0: invalid document size"):
            read("/dev/zero")


@pytest.mark.parametrize("source", [b"", OneShot(b""), io.BytesIO(b"")])
def test_an_empty_source_gives_an_empty_table(source):
    table = read_table(source)
    assert table.num_rows == 0 and table.schema == pa.schema([])


def test_a_one_shot_source_is_kept_in_a_temporary_file_that_goes(tmp_path, monkeypatch):
    spool = tmp_path / "spool"
    spool.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spool))
    stream = open_stream(OneShot(DATA), infer_documents=None, batch_size=500)
    # Unlinked from the start: nothing to clean up, whatever happens to the process.
    assert os.listdir(spool) == []
    assert stream.read_all().num_rows == len(DOCS)
    stream.close()
    # A temporary folder that is gone is a clear error.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "gone"))
    with pytest.raises(FileNotFoundError):
        read_table(OneShot(DATA))
    # infer_schema keeps nothing.
    assert infer_schema(OneShot(DATA)).names == NAMES


@pytest.mark.parametrize(
    ("value", "error"), [(-1, ValueError), (1.5, TypeError), (True, TypeError), ("10", TypeError)]
)
def test_the_document_count_is_an_int_or_none(value, error):
    with pytest.raises(error, match="infer_documents"):
        read_table(DATA, infer_documents=value)
    with pytest.raises(error, match="documents"):
        infer_schema(DATA, documents=value)


# --- Scan -----------------------------------------------------------------------------------

SCANNABLE = ["bytes", "str path", "Path", "file", "BytesIO"]


@pytest.mark.parametrize("kind", SCANNABLE)
def test_a_scan_reads_its_source_again_and_again_under_one_schema(kind, make):
    source = scan(make(kind), batch_size=700)
    assert isinstance(source, Scan)
    assert source.schema.names == NAMES
    assert source.to_table().equals(EXPECTED)
    assert pa.table(source).equals(EXPECTED)
    assert pa.RecordBatchReader.from_stream(source).read_all().equals(EXPECTED)
    with source.open_stream() as stream:
        assert sum(batch.num_rows for batch in stream) == len(DOCS)
    assert pa.schema(source) == source.schema == EXPECTED.schema


def test_streams_of_one_scanned_file_read_side_by_side(path):
    # Each stream reads the file from a position of its own: interleaved, they would otherwise
    # take each other's bytes.
    with open(path, "rb") as f:
        source = scan(f, batch_size=200)
        readers = [pa.RecordBatchReader.from_stream(source) for _ in range(3)]
        batches = [[] for _ in readers]
        done = set()
        while len(done) < len(readers):
            for i, reader in enumerate(readers):
                if i not in done:
                    try:
                        batches[i].append(reader.read_next_batch())
                    except StopIteration:
                        done.add(i)
        for found in batches:
            assert pa.Table.from_batches(found).equals(EXPECTED)


def test_a_scan_keeps_the_schema_it_was_made_with(path):
    class Shifting:
        """A schema whose answer changes with every call."""

        calls = 0

        def __arrow_c_schema__(self):
            Shifting.calls += 1
            fields = [("a", pa.int64())] if Shifting.calls == 1 else [("pad", pa.string())]
            return pa.schema(fields).__arrow_c_schema__()

    given = scan(path, Shifting())
    inferred = scan(path)
    for _ in range(2):
        assert given.to_table().schema == pa.schema([("a", pa.int64())])
    # The inferred schema stays when the file changes, and a field it lacks is news.
    path.write_bytes(bson.encode({"a": 1}))
    assert inferred.to_table().schema == inferred.schema == EXPECTED.schema
    path.write_bytes(bson.encode({"other": 1.5}))
    with pytest.raises(SchemaMismatch, match="'other'"):
        inferred.to_table()


def test_a_source_that_gives_its_data_once_cannot_be_scanned(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for source in (OneShot(DATA), fifo, "/dev/null"):
        with pytest.raises(ValueError, match="gives its data once"):
            scan(source)


def test_a_scans_options_are_open_streams_and_checked_when_made(path):
    with pytest.raises(TypeError):
        scan(path, infer_document=5)
    with pytest.raises(ValueError, match="batch_size"):
        scan(path, batch_size=0)
    with pytest.raises(ValueError, match="on_mismatch"):
        scan(path, pa.schema([("a", pa.int8())]), on_mismatch="drop")
    with pytest.raises(FileNotFoundError):
        scan(path.with_name("missing.bson"))
    # A bounded inference, as open_stream's, when asked for.
    assert scan(path, infer_documents=10).schema.names == ["a", "pad"]
    bounded = scan(path, pa.schema([("a", pa.int8())]), on_mismatch="null", batch_size=50)
    with pytest.warns(MismatchWarning):
        assert bounded.to_table().column("a").null_count == len(DOCS) - 128


def test_duckdb_runs_query_after_query_over_a_scan(path):
    duckdb = pytest.importorskip("duckdb")
    records = scan(path)
    assert duckdb.sql("SELECT count(*), count(late) FROM records").fetchall() == [(len(DOCS), 1)]
    assert duckdb.sql("SELECT max(a) FROM records").fetchall() == [(LATE_AT + 1,)]
    assert duckdb.sql("SELECT late FROM records WHERE late IS NOT NULL").fetchall() == [("x",)]


def test_a_scan_hands_on_streams_without_pyarrow():
    out = run_python(
        """
        import sys
        sys.modules["pyarrow"] = None
        import bson
        from bson import _quern
        from bson.arrow import scan
        source = scan(b"".join(bson.encode({"a": i, "b": "x" * i}) for i in range(10)), batch_size=3)
        for _ in range(2):
            stream = source.open_stream()
            batches = 0
            while _quern._arrow_next(stream._stream) is not None:
                batches += 1
            print(batches, type(source.__arrow_c_schema__()).__name__)
        """
    )
    assert out.split("\n")[:2] == ["4 PyCapsule", "4 PyCapsule"]


def test_a_scanned_file_closed_meanwhile_is_a_clear_error(path):
    with open(path, "rb") as f:
        source = scan(f)
    with pytest.raises(ValueError, match="closed file"):
        source.to_table()
