"""The README's bson.arrow recipes, run as they stand over a small BSON file."""

import re

import pytest

import bson
from support import ROOT

README = ROOT / "README.md"
CITIES = ["Lima", "Oslo", "Kyiv"]


def recipe(name):
    text = README.read_text()
    match = re.search(rf"<!-- recipe: {name} -->\n```py\n(.*?)```", text, re.DOTALL)
    assert match, f"the README has no {name} recipe"
    return match.group(1)


@pytest.fixture
def records(tmp_path, monkeypatch):
    docs = [
        {"name": f"user {i}", "age": 20 + i % 50, "city": CITIES[i % 3], "tags": ["a"] * (i % 3)}
        for i in range(3000)
    ]
    (tmp_path / "records.bson").write_bytes(b"".join(bson.encode(d) for d in docs))
    monkeypatch.chdir(tmp_path)
    return docs


@pytest.mark.parametrize(
    ("name", "libraries"),
    [
        ("dask", ["dask.dataframe", "pandas", "pyarrow"]),
        ("dask-read", ["dask.dataframe", "pandas", "pyarrow", "fsspec"]),
        ("polars", ["polars"]),
        ("polars-scan", ["polars", "pyarrow"]),
        ("duckdb", ["duckdb"]),
        ("compressed", ["pyarrow"]),
    ],
)
def test_recipe_runs(name, libraries, records, capsys):
    for library in libraries:
        pytest.importorskip(library)
    exec(compile(recipe(name), f"README:{name}", "exec"), {"__name__": "__recipe__"})
    out = capsys.readouterr().out
    if name == "duckdb":
        # Two queries over one scan: the second reads the file again.
        counts = {city: sum(d["city"] == city for d in records) for city in CITIES}
        top, second = out.splitlines()
        assert str(sorted(counts.items(), key=lambda kv: -kv[1])[0][1]) in top
        ages = [d["age"] for d in records if d["city"] == "Oslo"]
        assert second == str([(sum(ages) / len(ages),)])
    elif name == "compressed":
        assert out.split() == [str(len(records))] * 3
    elif name == "polars-scan":
        assert "user 11" in out and "shape: (3, 2)" in out
        assert out.splitlines()[-1] == str(len(records))
    elif name.startswith("dask"):
        if name == "dask-read":
            assert out.startswith("True")
        for city in CITIES:
            ages = [d["age"] for d in records if d["city"] == city]
            assert city in out and f"{sum(ages) / len(ages):.1f}"[:4] in out
    else:
        assert "user 11" in out
