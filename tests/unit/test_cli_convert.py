"""`python -m bson convert`: BSON to Parquet, Arrow IPC and Extended JSON lines by the output's
extension, and back to BSON; its options, and what it does with inputs and outputs of every kind."""

import contextlib
import os
import sys
import threading
import types

import pytest

import bson
import bson.arrow
from bson import Int64, _cli, _streams

from support.cli import SAMPLE, one_error_line, run

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

TABLE = pa.table(
    {
        "i": pa.array([1, 2, None], pa.int32()),
        "s": ["a", None, "ü"],
        "l": [[1.5], [], None],
        "d": [{"x": 1}, {"x": 2}, None],
    }
)


def write_input(path, table=TABLE):
    if path.suffix == ".parquet":
        pq.write_table(table, path, row_group_size=2)
    else:
        with pa.ipc.new_file(path, table.schema) as writer:
            for batch in table.to_batches(max_chunksize=2):
                writer.write_batch(batch)


def bson_file(tmp_path, docs):
    source = tmp_path / "in.bson"
    source.write_bytes(b"".join(map(bson.encode, docs)))
    return source


def error_line(capsys):
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1, lines
    return lines[0]


@pytest.mark.parametrize("name", ["in.parquet", "in.arrow", "in.feather", "in.ipc"])
def test_arrow_files_to_bson(tmp_path, name):
    source = tmp_path / name
    write_input(source)
    target = tmp_path / "out.bson"
    assert _cli.main(["convert", str(source), str(target)]) == 0
    assert target.read_bytes() == bson.arrow.write(TABLE)


@pytest.mark.parametrize("name", ["in.parquet", "in.arrow"])
def test_arrow_files_through_a_fifo_to_bson(tmp_path, name):
    # Their readers seek: a FIFO (a process substitution, say) is copied to a file first.
    made = tmp_path / "made" / name
    made.parent.mkdir()
    write_input(made)
    fifo = tmp_path / name
    os.mkfifo(fifo)
    feeder = threading.Thread(target=lambda: fifo.write_bytes(made.read_bytes()), daemon=True)
    feeder.start()
    target = tmp_path / "out.bson"
    assert _cli.main(["convert", str(fifo), str(target)]) == 0
    feeder.join(timeout=60)
    assert target.read_bytes() == bson.arrow.write(TABLE)


@pytest.mark.parametrize("name", ["in.ipc", "in.arrow", "in.arrows"])
@pytest.mark.parametrize("how", ["path", "stdin"])
def test_an_ipc_stream_is_read_as_one(tmp_path, name, how):
    # Both IPC forms go by these names: a stream is not refused for want of the file form.
    source = tmp_path / name
    with pa.ipc.new_stream(source, TABLE.schema) as writer:
        for batch in TABLE.to_batches(max_chunksize=2):
            writer.write_batch(batch)
    target = tmp_path / "out.bson"
    if how == "stdin":
        result = run("convert", "--from", "ipc", "-", target, stdin=source.read_bytes())
        assert result.returncode == 0, result.stderr
    elif name == "in.arrows":
        assert _cli.main(["convert", "--from", "ipc", str(source), str(target)]) == 0
    else:
        assert _cli.main(["convert", str(source), str(target)]) == 0
    assert target.read_bytes() == bson.arrow.write(TABLE)


@pytest.mark.parametrize("name, form", [("in.parquet", "parquet"), ("in.arrow", "ipc")])
@pytest.mark.parametrize("how", ["fifo", "stdin", "misnamed"])
def test_from_names_the_input_format(tmp_path, name, form, how):
    # A process substitution (/dev/fd/63) or standard input has no extension to go by.
    made = tmp_path / name
    write_input(made)
    target = tmp_path / "out.bson"
    if how == "stdin":
        result = run("convert", "--from", form, "-", target, stdin=made.read_bytes())
        assert result.returncode == 0, result.stderr
    else:
        source = tmp_path / ("input.bin" if how == "misnamed" else "fd")
        if how == "fifo":
            os.mkfifo(source)
            feeder = threading.Thread(target=lambda: source.write_bytes(made.read_bytes()))
            feeder.start()
        else:
            source.write_bytes(made.read_bytes())
        assert _cli.main(["convert", "--from", form, str(source), str(target)]) == 0
        if how == "fifo":
            feeder.join(timeout=60)
    assert target.read_bytes() == bson.arrow.write(TABLE)


def test_from_bson_reads_an_input_of_any_name(tmp_path):
    source = tmp_path / "export.parquet"  # misnamed: BSON inside
    source.write_bytes(bson.encode({"a": 1}))
    target = tmp_path / "out.arrow"
    assert _cli.main(["convert", "--from", "bson", str(source), str(target)]) == 0
    assert pa.ipc.open_file(target).read_all().to_pylist() == [{"a": 1}]


def test_output_through_a_symlink_keeps_the_link(tmp_path):
    source = tmp_path / "in.parquet"
    write_input(source)
    real = tmp_path / "real.bson"
    real.write_bytes(b"old")
    link = tmp_path / "link.bson"
    link.symlink_to(real)
    assert _cli.main(["convert", str(source), str(link)]) == 0
    assert link.is_symlink()
    assert real.read_bytes() == bson.arrow.write(TABLE)


@pytest.mark.parametrize("name", ["out.parquet", "out.arrow", "out.feather"])
def test_bson_to_arrow_files_and_back(tmp_path, name):
    source = bson_file(tmp_path, [{"i": 1, "s": "a"}, {"i": 2, "s": "b"}])
    target = tmp_path / name
    assert _cli.main(["convert", str(source), str(target)]) == 0
    back = tmp_path / "back.bson"
    assert _cli.main(["convert", str(target), str(back)]) == 0
    assert back.read_bytes() == source.read_bytes()


@pytest.mark.parametrize(
    "args, message",
    [
        (["in.bson", "out.csv"], "out.csv: cannot tell the output format from the extension"),
        (["in.csv", "out.bson"], "in.csv: to write .bson, the input must be .parquet"),
        (["in.jsonl", "out.bson"], "(python -m bson load reads Extended JSON lines)"),
        (["in.parquet", "out.arrow"], "in.parquet: to write "),
        (["in.parquet", "out.ndjson"], "in.parquet: to write out.ndjson, the input must be BSON"),
        (["missing.parquet", "out.bson"], "missing.parquet: No such file or directory"),
        (["garbage.arrow", "out.bson"], "garbage.arrow: not an Arrow IPC file or stream: "),
    ],
)
def test_errors_are_one_line(tmp_path, capsys, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "garbage.arrow").write_bytes(b"garbage " * 4)
    assert _cli.main(["convert", *args]) == 1
    assert message in error_line(capsys)
    assert not (tmp_path / "out.bson").exists()


def test_a_bad_input_leaves_no_output(tmp_path, capsys):
    source = tmp_path / "in.parquet"
    source.write_bytes(b"not parquet")
    target = tmp_path / "out.bson"
    assert _cli.main(["convert", str(source), str(target)]) == 1
    assert error_line(capsys).startswith(f"python -m bson: {source}: ")
    assert not target.exists()


def test_a_type_bson_cannot_hold_is_reported(tmp_path, capsys):
    source = tmp_path / "in.parquet"
    write_input(source, pa.table({"t": pa.array([1], pa.time64("us"))}))
    assert _cli.main(["convert", str(source), str(tmp_path / "out.bson")]) == 1
    assert "the Arrow type time64 has no BSON equivalent" in error_line(capsys)


def test_without_pyarrow_the_command_says_what_to_install(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    assert _cli.main(["convert", "in.parquet", str(tmp_path / "out.bson")]) == 1
    assert "convert needs pyarrow" in error_line(capsys)


class FakeBar:
    made = []

    def __init__(self, **options):
        self.options, self.count, self.closed = options, 0, False
        FakeBar.made.append(self)

    def update(self, n):
        self.count += n

    def close(self):
        self.closed = True


class Terminal:
    def write(self, text):
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return True


def test_progress_counts_the_input_on_a_terminal(tmp_path, monkeypatch):
    FakeBar.made = []
    monkeypatch.setattr(sys, "stderr", Terminal())
    monkeypatch.setattr(_streams, "PROGRESS_MIN_BYTES", 0)
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    source = tmp_path / "in.parquet"
    write_input(source)
    assert _cli.main(["convert", str(source), str(tmp_path / "out.bson")]) == 0
    (bar,) = FakeBar.made
    assert bar.count == bar.options["total"] == source.stat().st_size
    assert bar.closed


def test_progress_counts_both_readings_of_a_bson_input(tmp_path, monkeypatch):
    FakeBar.made = []
    monkeypatch.setattr(sys, "stderr", Terminal())
    monkeypatch.setattr(_streams, "PROGRESS_MIN_BYTES", 0)
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    source = bson_file(tmp_path, [{"n": i} for i in range(100)])
    assert _cli.main(["convert", str(source), str(tmp_path / "out.arrow")]) == 0
    schema, data = FakeBar.made
    assert schema.options["desc"] == f"{source} (schema)" and data.options["desc"] == str(source)
    size = source.stat().st_size
    assert schema.count == data.count == size and schema.closed and data.closed


def test_the_command_runs_as_a_module(tmp_path):
    source = tmp_path / "in.arrow"
    write_input(source, pa.table({"a": pa.array([7], pa.int64())}))
    result = run("convert", source, tmp_path / "o.bson")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "o.bson").read_bytes() == bson.encode({"a": Int64(7)})


def read_back(path):
    return pq.read_table(path) if path.suffix == ".parquet" else pa.ipc.open_file(path).read_all()


LATE = [{"n": i} for i in range(1500)]
LATE[1200] = {"n": 1200, "late": "x"}


@pytest.mark.parametrize("how", ["path", "pipe", "stdin-file-at-offset"])
def test_a_field_first_seen_late_is_a_column(tmp_path, how):
    data = b"".join(map(bson.encode, LATE))
    source = tmp_path / "in.bson"
    target = tmp_path / "out.parquet"
    if how == "path":
        source.write_bytes(data)
        result = run("convert", source, target)
    elif how == "pipe":
        result = run("convert", "-", target, stdin=data)
    else:
        # Standard input shared with the commands around this one: what comes before is theirs.
        source.write_bytes(b"not BSON" + data)
        with open(source, "rb") as stdin:
            stdin.seek(len(b"not BSON"))
            result = run("convert", "-", target, stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    table = pq.read_table(target)
    assert table.column_names == ["n", "late"]
    late = table.column("late").to_pylist()
    assert late[1200] == "x" and late.count(None) == 1499
    assert table.column("n").to_pylist() == list(range(1500))


def test_integers_past_2_53_beside_doubles_are_kept_or_refused(tmp_path):
    source = bson_file(tmp_path, [{"total": 1.5}, {"total": Int64(2**53 + 1)}])
    target = tmp_path / "out.parquet"
    result = run("convert", source, target)
    if result.returncode != 0:
        assert "total" in one_error_line(result)
        assert not target.exists()
        return
    back = tmp_path / "back.bson"
    assert _cli.main(["convert", str(target), str(back)]) == 0
    assert [d["total"] for d in bson.decode_all(back.read_bytes())] == [1.5, 2**53 + 1]


SCHEMA = pa.schema([("count", pa.int32())])


def schema_file(path, form):
    if form == "stream":
        with pa.ipc.new_stream(path, SCHEMA):
            pass
    elif form == "file":
        with pa.ipc.new_file(path, SCHEMA):
            pass
    else:
        path.write_bytes(SCHEMA.serialize().to_pybytes())
    return path


@pytest.mark.parametrize("form", ["stream", "file", "serialized"])
def test_a_schema_file_gives_the_columns(tmp_path, capsys, form):
    schema = schema_file(tmp_path / "schema.arrows", form)
    source = bson_file(tmp_path, [{"count": 1, "comment": "x"}, {"count": 2}])
    target = tmp_path / "out.arrow"
    # The field the schema lacks fails the command unless the user lets it go.
    assert _cli.main(["convert", "--schema", str(schema), str(source), str(target)]) == 1
    assert "comment" in error_line(capsys)
    assert not target.exists()
    argv = ["convert", "--schema", str(schema), "--unexpected-field", "ignore"]
    assert _cli.main([*argv, str(source), str(target)]) == 0
    assert read_back(target) == pa.table({"count": pa.array([1, 2], pa.int32())})


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "No such file or directory"),
        (b"", "not an Arrow schema in IPC form"),
        (b"\xff" * 100, "not an Arrow schema in IPC form"),
        (b"x" * 101, "too large for an Arrow schema"),
    ],
    ids=["missing", "empty", "garbage", "huge"],
)
def test_a_bad_schema_file_is_one_line(tmp_path, capsys, monkeypatch, content, message):
    monkeypatch.setattr("bson.arrow._convert.SCHEMA_MOST_BYTES", 100)
    schema = tmp_path / "schema.arrows"
    if content is not None:
        schema.write_bytes(content)
    source = bson_file(tmp_path, [{"a": 1}])
    target = tmp_path / "out.parquet"
    assert _cli.main(["convert", "--schema", str(schema), str(source), str(target)]) == 1
    assert message in error_line(capsys)
    assert not target.exists()


def test_mismatches_fail_or_are_nulled_and_counted(tmp_path):
    schema = schema_file(tmp_path / "schema.arrows", "stream")
    source = bson_file(tmp_path, [{"count": 1}, {"count": "x"}, {"count": "y"}])
    target = tmp_path / "out.parquet"
    failed = run("convert", "--schema", schema, source, target)
    assert "count" in one_error_line(failed)
    assert not target.exists()
    nulled = run("convert", "--schema", schema, "--on-mismatch", "null", source, target)
    assert nulled.returncode == 0, nulled.stderr
    (line,) = nulled.stderr.decode().splitlines()
    assert line.startswith(f"python -m bson: {source}: ") and "2" in line
    assert pq.read_table(target).column("count").to_pylist() == [1, None, None]


@pytest.mark.parametrize(
    "docs, options, remedy",
    [
        (
            [{"count": "x"}],
            [],
            "pass --on-mismatch null to make such values null, or give a --schema with a type "
            "that holds them",
        ),
        (
            [{"count": 1, "extra": 2}],
            [],
            "pass --unexpected-field ignore to leave such fields out, or give a --schema that "
            "has it",
        ),
        ([{"count": "x"}], ["--on-mismatch", "null"], "--on-mismatch null made 1 value that"),
    ],
    ids=["mismatch", "unexpected-field", "nulled"],
)
def test_remedies_are_the_commands_options(tmp_path, docs, options, remedy):
    # What a command user can do, not the Python API's keyword arguments.
    schema = schema_file(tmp_path / "schema.arrows", "stream")
    source = bson_file(tmp_path, docs)
    result = run("convert", "--schema", schema, *options, source, tmp_path / "out.parquet")
    (line,) = result.stderr.decode().splitlines()
    assert remedy in line
    assert "_" not in line.replace(str(tmp_path), "")


@pytest.mark.parametrize(
    "document, path",
    [
        ({"a": 1, "meta": {}}, "meta"),
        ({"a": 1, "tags": [{}]}, "tags[]"),
        ({"a": 1, "x": {"y": [{"z": {}, "n": 1}]}}, "x.y[].z"),
    ],
)
def test_a_field_of_only_empty_documents_is_named_for_parquet(tmp_path, capsys, document, path):
    # Inferred as a struct without fields, which Parquet cannot store: refused before any output,
    # by the field's path as the input has it; Arrow IPC holds it.
    source = bson_file(tmp_path, [document] * 3)
    target = tmp_path / "out.parquet"
    assert _cli.main(["convert", str(source), str(target)]) == 1
    assert error_line(capsys) == (
        f"python -m bson: {source}: field {path!r} holds only empty documents, an Arrow struct "
        "without fields, which Parquet cannot store; write .arrow or .jsonl, or give a --schema "
        "without it"
    )
    assert not target.exists()
    assert _cli.main(["convert", str(source), str(tmp_path / "out.arrow")]) == 0
    assert pa.ipc.open_file(tmp_path / "out.arrow").read_all().to_pylist() == [document] * 3


def test_threads_give_the_same_file(tmp_path):
    source = bson_file(tmp_path, [{"n": i, "s": str(i)} for i in range(3000)])
    outputs = []
    for threads in ("1", "3"):
        target = tmp_path / f"out{threads}.arrow"
        assert _cli.main(["convert", "--threads", threads, str(source), str(target)]) == 0
        outputs.append(read_back(target))
    assert outputs[0] == outputs[1]
    assert outputs[0].num_rows == 3000


@pytest.mark.parametrize("nulls, expected", [([], {}), (["--nulls", "null"], {"i": None})])
def test_nulls_omitted_or_written(tmp_path, nulls, expected):
    source = tmp_path / "in.parquet"
    write_input(source, pa.table({"i": pa.array([None], pa.int32())}))
    target = tmp_path / "out.bson"
    assert _cli.main(["convert", *nulls, str(source), str(target)]) == 0
    assert bson.decode_all(target.read_bytes()) == [expected]


@pytest.mark.parametrize("name", ["out.ndjson", "out.jsonl", "OUT.JSONL"])
def test_json_lines_are_what_dump_writes(tmp_path, sample, name):
    target = tmp_path / name
    result = run("convert", "-", target, stdin=sample)
    assert result.returncode == 0, result.stderr
    assert target.read_bytes() == run("dump", SAMPLE).stdout


@pytest.mark.parametrize(
    "args, words",
    [
        (["--nulls", "null", "in.bson", "out.parquet"], "--nulls does not apply to .parquet"),
        (["--schema", "s", "in.parquet", "out.bson"], "--schema does not apply to .bson"),
        (["--threads", "2", "in.bson", "out.jsonl"], "--threads does not apply to .jsonl"),
        (["--unexpected-field", "ignore", "a.ipc", "o.bson"], "--unexpected-field does not"),
        (["--threads", "0", "in.bson", "out.arrow"], "'0' is not a whole number from 1 to"),
        (["--threads", "2147483648", "in.bson", "out.arrow"], "'2147483648' is not a whole"),
        (["--threads", "many", "in.bson", "out.arrow"], "'many' is not a whole number"),
        (["--on-mismatch", "skip", "in.bson", "out.arrow"], "invalid choice: 'skip'"),
        (["--nulls", "none", "in.parquet", "out.bson"], "invalid choice: 'none'"),
        # Standard input and a process substitution's /dev/fd/N have no extension to go by.
        (["-", "out.bson"], "<stdin>: cannot tell the input format from its name; pass --from"),
        (["in", "out.bson"], "in: cannot tell the input format from its name; pass --from"),
        (["--from", "bson", "in", "out.bson"], "--from bson does not apply to .bson output"),
        (["--from", "ipc", "in", "out.jsonl"], "--from ipc does not apply to .jsonl output"),
        (["--from", "csv", "in", "out.bson"], "invalid choice: 'csv'"),
    ],
)
def test_usage_errors_exit_2(tmp_path, capsys, monkeypatch, args, words):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exit:
        _cli.main(["convert", *args])
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: python -m bson convert")
    assert err.splitlines()[-1].startswith("python -m bson convert: error: ")
    assert words in err.splitlines()[-1]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "name", ["out.arrow", "out.ndjson", "out.bson"]
)
def test_into_a_fifo_whose_reader_goes_ends_quietly(tmp_path, sample, name):
    if name == "out.bson":
        source = tmp_path / "in.parquet"
        write_input(source, pa.table({"n": range(300_000)}))
    else:
        source = tmp_path / "in.bson"
        source.write_bytes(sample * 500)
    fifo = tmp_path / name
    os.mkfifo(fifo)
    # The reader opens the FIFO, and goes before the first byte.
    reader = threading.Thread(target=lambda: open(fifo, "rb").close(), daemon=True)
    reader.start()
    result = run("convert", source, fifo)
    reader.join(timeout=60)
    assert (result.returncode, result.stderr) == (_cli.STATUS_CLOSED_PIPE, b"")


def test_an_input_that_is_also_the_output_is_refused(tmp_path, capsys):
    source = tmp_path / "in.parquet"
    write_input(source)
    before = source.read_bytes()
    link = tmp_path / "out.bson"
    link.symlink_to(source)
    assert _cli.main(["convert", str(source), str(link)]) == 1
    assert "is also the output" in error_line(capsys)
    assert source.read_bytes() == before


def test_a_copy_that_cannot_be_made_is_one_line(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(
        "bson.arrow._convert.tempfile.TemporaryFile", lambda **_: open("/dev/full", "w+b")
    )
    fifo = tmp_path / "in.parquet"
    os.mkfifo(fifo)

    def feed():
        with contextlib.suppress(BrokenPipeError):  # the command stops reading
            fifo.write_bytes(b"PAR1" + b"x" * 3_000_000)  # begins as Parquet does

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    target = tmp_path / "out.bson"
    assert _cli.main(["convert", str(fifo), str(target)]) == 1
    feeder.join(timeout=60)
    assert error_line(capsys) == (
        f"python -m bson: {fifo}: cannot copy the input to a temporary file (in TMPDIR): "
        "No space left on device"
    )
    assert not target.exists()
