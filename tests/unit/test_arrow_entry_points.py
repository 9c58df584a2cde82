"""The entry points of query engines and frame libraries: polars' lazy scan and its pushdowns, a
consumer's requested schema as a projection, and Dask's partitions, all under one schema.

The pushdowns are shown by what they leave unread: a column whose values its type cannot hold
fails only when read, and documents past a limit are invalid, so that reading them fails."""

import gzip

import pytest

import bson
from bson.arrow import read_table, scan

pa = pytest.importorskip("pyarrow")

DOCS = [{"a": i, "name": f"n{i}", "bad": "text", "late": None} for i in range(3000)]
DOCS[-1]["late"] = 2.5
DATA = b"".join(bson.encode(d) for d in DOCS)
# "bad" holds strings, which an int32 column cannot: reading that column fails.
SCHEMA = pa.schema([("a", pa.int32()), ("name", pa.string()), ("bad", pa.int32())])
# 100 good documents, then a length prefix that runs past the end.
TRUNCATED = DATA[: DATA.index(bson.encode(DOCS[100]))] + b"\xff\xff\x00\x00"


@pytest.fixture
def files(tmp_path):
    (tmp_path / "docs.bson").write_bytes(DATA)
    (tmp_path / "truncated.bson").write_bytes(TRUNCATED)
    return tmp_path


def test_polars_scan_pushes_projection_limit_and_batch_size_down(files):
    polars = pytest.importorskip("polars")
    from bson.polars import read_bson, scan_bson

    lazy = scan_bson(files / "docs.bson", SCHEMA)
    assert lazy.collect_schema() == polars.Schema({"a": polars.Int32, "name": polars.String, "bad": polars.Int32})
    with pytest.raises(Exception, match="cannot hold"):
        lazy.collect()
    # Only the columns a query uses are read.
    frame = lazy.filter(polars.col("a") % 1000 == 7).select("name", "a").collect()
    assert frame.to_dicts() == [{"name": f"n{i}", "a": i} for i in (7, 1007, 2007)]
    assert lazy.select(polars.len()).collect().item() == len(DOCS)
    # A limit stops the reading before the invalid documents past it.
    head = scan_bson(files / "truncated.bson", SCHEMA).select("a").head(50).collect()
    assert head["a"].to_list() == list(range(50))
    assert scan_bson(files / "docs.bson").head(0).collect().height == 0
    # The inferred schema, and the eager reader with its columns.
    full = scan_bson(files / "docs.bson").collect()
    assert full.equals(read_bson(files / "docs.bson"))
    assert full["late"].to_list()[-2:] == [None, 2.5]
    assert read_bson(files / "docs.bson", SCHEMA, columns=["a"]).columns == ["a"]
    with pytest.raises(KeyError, match="no column 'nope'"):
        read_bson(files / "docs.bson", columns=["nope"])


def test_polars_reads_compressed_and_streamed_batches_in_order(files):
    polars = pytest.importorskip("polars")
    from bson.polars import scan_bson

    blob = gzip.compress(DATA)
    lazy = scan_bson(blob, SCHEMA)
    frame = lazy.select("a").collect(engine="streaming")
    assert frame["a"].to_list() == list(range(len(DOCS)))
    assert lazy.select("a").filter(polars.col("a") > 2990).collect().height == 9


def test_a_requested_schema_is_read_as_a_projection():
    records = scan(DATA, SCHEMA)

    def read(*fields):
        reader = pa.RecordBatchReader.from_stream(records, schema=pa.schema(fields))
        return reader.read_all()

    # A subset, in the consumer's order, the failing column never read; a wider integer made.
    table = read(("name", pa.string()), ("a", pa.int64()))
    assert table.schema == pa.schema([("name", pa.string()), ("a", pa.int64())])
    assert table.column("a").to_pylist() == list(range(len(DOCS)))
    # A field the scan lacks: the request is ignored, and the consumer sees the scan's schema.
    assert records.__arrow_c_stream__(pa.schema([("nope", pa.int32())]).__arrow_c_schema__())
    with pytest.raises(pa.ArrowInvalid, match="field 'bad'"):
        read(("nope", pa.int32()))  # all of it read, "bad" among it
    # A type the values cannot take fails as a given schema would.
    with pytest.raises(pa.ArrowInvalid, match="cannot hold"):
        read(("name", pa.int32()))


def test_duckdb_queries_a_compressed_scan_again_and_again(files):
    duckdb = pytest.importorskip("duckdb")
    path = files / "docs.bson.gz"
    path.write_bytes(gzip.compress(DATA))
    records = scan(path)
    for _ in range(2):
        assert duckdb.sql("SELECT count(*), max(a) FROM records").fetchall() == [(3000, 2999)]


def test_dask_partitions_by_block_and_file_under_one_schema(tmp_path):
    pytest.importorskip("dask.dataframe")
    pandas = pytest.importorskip("pandas")
    fsspec = pytest.importorskip("fsspec")
    from bson.dask import read_bson

    # Three files: plain (split into blocks), gzip (one task), and one whose late field is news.
    files = tmp_path
    (files / "docs.bson").write_bytes(DATA)
    (files / "more.bson.gz").write_bytes(gzip.compress(DATA))
    last = DATA + bson.encode({"a": -1, "extra": "x"})
    (files / "z.bson").write_bytes(last)
    frame = read_bson(str(files / "*.bson*"), blocksize=32 * 1024)
    assert frame.npartitions > 4
    assert list(frame.columns) == ["a", "name", "bad", "late", "extra"]
    assert all(isinstance(t, pandas.ArrowDtype) for t in frame.dtypes)
    computed = frame.compute()
    assert len(computed) == 3 * len(DOCS) + 1 and computed["extra"].count() == 1
    # columns, a given schema, and whole files with blocksize None.
    picked = read_bson(str(files / "docs.bson"), None, columns=["a"], schema=SCHEMA)
    assert picked.npartitions == 1 and picked["a"].sum().compute() == sum(range(len(DOCS)))
    # Remote files: one task each.
    memory = fsspec.filesystem("memory")
    memory.pipe("/dask/one.bson", DATA)
    memory.pipe("/dask/two.bson.gz", gzip.compress(DATA))
    remote = read_bson("memory://dask/*", columns=["name"])
    assert remote.npartitions == 2 and len(remote.compute()) == 2 * len(DOCS)
    with pytest.raises(FileNotFoundError):
        read_bson(str(files / "nothing-*.bson"))
    # Files of no documents: one empty partition of the schema.
    (files / "empty.bson").write_bytes(b"")
    assert len(read_bson(str(files / "empty.bson"), schema=SCHEMA).compute()) == 0
    assert read_table(files / "docs.bson").num_rows == len(DOCS)
