"""`python -m bson convert`: BSON to Parquet and Arrow IPC by the output's extension, and back."""

import subprocess
import sys
import types

import pytest

import bson
import bson.arrow
from bson import Int64, _cli

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
from support import PYTHON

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
    docs = [{"i": 1, "s": "a"}, {"i": 2, "s": "b"}]
    source = tmp_path / "in.bson"
    source.write_bytes(b"".join(map(bson.encode, docs)))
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
        (["in.parquet", "out.arrow"], "in.parquet: to write "),
        (["missing.parquet", "out.bson"], "missing.parquet: No such file or directory"),
    ],
)
def test_errors_are_one_line(tmp_path, capsys, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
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
    monkeypatch.setattr(_cli, "PROGRESS_MIN_BYTES", 0)
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    source = tmp_path / "in.parquet"
    write_input(source)
    assert _cli.main(["convert", str(source), str(tmp_path / "out.bson")]) == 0
    (bar,) = FakeBar.made
    assert bar.count == bar.options["total"] == source.stat().st_size
    assert bar.closed


def test_the_command_runs_as_a_module(tmp_path):
    source = tmp_path / "in.arrow"
    write_input(source, pa.table({"a": pa.array([7], pa.int64())}))
    result = subprocess.run(
        [*PYTHON, "-m", "bson", "convert", str(source), str(tmp_path / "o.bson")],
        capture_output=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "o.bson").read_bytes() == bson.encode({"a": Int64(7)})
