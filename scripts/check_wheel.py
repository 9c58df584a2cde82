"""Checks what `make wheel` put in dist/: one sdist, and one manylinux wheel for each CPython
version named (3.13 when none is), each holding the package's files, that version's native
module and the metadata, and nothing else.

    python scripts/check_wheel.py dist [3.X ...]
"""

import pathlib
import re
import sys
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TEST_HOOKS = ("_arrow_test_capsules", "_arrow_validate")


def package_files():
    """The files of the source package that ship, as paths inside the wheel."""
    source = ROOT / "python" / "bson"
    return {
        path.relative_to(source.parent).as_posix()
        for path in source.rglob("*")
        if path.is_file()
        and "__pycache__" not in path.parts
        and path.suffix not in (".so", ".pyc")
    }


def check(dist, pythons=("3.13",)):
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    version = project["version"]
    problems = []
    sdists = sorted(dist.glob("*.tar.gz"))
    wheels = sorted(dist.glob("*.whl"))
    if [p.name for p in sdists] != [f"bson-{version}.tar.gz"]:
        problems.append(f"expected one sdist bson-{version}.tar.gz, found {sdists}")
    for python in pythons:
        abi = "cp" + python.replace(".", "")
        mine = [wheel for wheel in wheels if f"-{abi}-" in wheel.name]
        if len(mine) != 1:
            problems.append(f"expected one wheel for CPython {python}, found {mine}")
        else:
            problems += check_wheel(mine[0], version, abi)
    others = [w for w in wheels if not any(f"-cp{p.replace('.', '')}-" in w.name for p in pythons)]
    if others:
        problems.append(f"wheels for versions not named: {others}")
    return problems


def check_wheel(wheel, version, abi):
    """What is wrong with `wheel`, the wheel of CPython `abi` (cp313, say)."""
    problems = []
    tag = rf"-{abi}-{abi}-manylinux_\d+_\d+_\w+\.whl"
    if not re.fullmatch(f"bson-{re.escape(version)}{tag}", wheel.name):
        problems.append(f"{wheel.name} is not a manylinux wheel of version {version}")
    with zipfile.ZipFile(wheel) as archive:
        names = {name for name in archive.namelist() if not name.endswith("/")}
    info = f"bson-{version}.dist-info/"
    module = re.compile(rf"bson/_quern\.cpython-{abi[2:]}-[\w-]+\.so")
    modules = {name for name in names if module.fullmatch(name)}
    if len(modules) != 1:
        problems.append(f"expected one native module in {wheel.name}, found {sorted(modules)}")
    with zipfile.ZipFile(wheel) as archive:
        for name in modules:
            # Built without QUERN_TEST_HOOKS: the names of the test hooks are not in it.
            hooks = [h for h in TEST_HOOKS if h.encode() in archive.read(name)]
            if hooks:
                problems.append(f"{name} has the test hooks {hooks}")
    shipped = names - modules - {name for name in names if name.startswith(info)}
    expected = package_files()
    if shipped - expected:
        problems.append(f"files that are not the package's: {sorted(shipped - expected)}")
    if expected - shipped:
        problems.append(f"package files missing from the wheel: {sorted(expected - shipped)}")
    if not {info + "METADATA", info + "WHEEL", info + "RECORD"} <= names:
        problems.append(f"incomplete metadata in {info}")
    return problems


def main():
    dist = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "dist")
    problems = check(dist, tuple(sys.argv[2:]) or ("3.13",))
    for problem in problems:
        print(f"check_wheel: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"check_wheel: {', '.join(sorted(p.name for p in dist.iterdir()))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
