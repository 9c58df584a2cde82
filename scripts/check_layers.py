"""Checks the native sources' includes against the layer order: every include goes to the same
folder or to a lower layer, and no chain of includes comes back to where it started; and that no
two modules of the Python package import each other, directly or round a longer circle (a
package's __init__, which imports its modules for its users, is not counted).

    python scripts/check_layers.py [SRC]    # exit status 1, with the offending includes, if not

The layers, lowest first; folders of one rank are siblings and include nothing of each other.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

LAYERS = (
    ("base",),  # the standard library and the interpreter's public C API only
    ("cpython",),  # the interpreter's private layouts
    ("state",),  # the module state and the call helpers every entry point shares
    ("options",),
    ("datetime", "vector"),
    ("encode", "decode", "arrow"),  # arrow: what the reader and the writer share
    ("arrow/read", "arrow/write"),
    ("test_hooks",),
    ("module",),  # start-up and the method table
)
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}

# Includes that run up and wait for their fix elsewhere; each is named, never a pattern. None
# today: an entry here is a debt, written down where the check can see it.
KNOWN = frozenset()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder(path):
    """The layer folder of a file under src/: its deepest folder that has a rank."""
    parts = pathlib.PurePosixPath(path).parts[:-1]
    for cut in range(len(parts), 0, -1):
        name = "/".join(parts[:cut])
        if name in RANK:
            return name
    return None


def graph(src=SRC):
    """{file: [included files]} over src/, paths relative to it; the includes of the public
    header (include/) and of nanoarrow are below every layer, and left out."""
    edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        name = path.relative_to(src).as_posix()
        edges[name] = [
            target
            for target in INCLUDE.findall(path.read_text(encoding="utf-8"))
            if (src / target).is_file()
        ]
    return edges


def problems(edges):
    found = []
    for source, targets in edges.items():
        here = folder(source)
        if here is None:
            found.append(f"{source}: in no layer (add its folder to LAYERS)")
            continue
        for target in targets:
            there = folder(target)
            if there == here or (source, target) in KNOWN:
                continue
            if there is None or RANK[there] >= RANK[here]:
                way = "across" if there is not None and RANK[there] == RANK[here] else "up"
                found.append(f"{source} -> {target}: runs {way} ({here} to {there})")
    found += ["circle: " + " -> ".join(circle) for circle in circles(edges)]
    return found


def circles(edges):
    """The circles of a graph {node: [nodes]}, each as the path that closes it."""
    found = []
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for target in edges.get(node, ()):
            if state.get(target) == "open":
                found.append(trail[trail.index(target):] + [target])
            elif target not in state:
                visit(target, trail + [target])
        state[node] = "done"

    for node in edges:
        if node not in state:
            visit(node, [node])
    return found


IMPORT = re.compile(
    r"^[ \t]*(?:from (bson(?:\.\w+)*) import (?:\(([\w,\s]+)\)|([\w, ]+))|import (bson(?:\.\w+)*))",
    re.MULTILINE,
)


def python_imports(package=ROOT / "python" / "bson"):
    """{module: {modules it imports}} over the package, wherever in a module the import is."""
    modules = {}
    for path in package.rglob("*.py"):
        parts = path.relative_to(package.parent).with_suffix("").parts
        modules[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    packages = {name for name, path in modules.items() if path.name == "__init__.py"}
    edges = {}
    for name, path in modules.items():
        if name in packages:
            continue
        found = set()
        for match in IMPORT.finditer(path.read_text(encoding="utf-8")):
            if match.group(4):
                found.add(match.group(4))
                continue
            for imported in re.findall(r"\w+", match.group(2) or match.group(3)):
                full = f"{match.group(1)}.{imported}"
                found.add(full if full in modules else match.group(1))
        edges[name] = sorted(found - packages - {name})
    return edges


def main():
    edges = graph(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SRC)
    found = problems(edges)
    found += ["import circle: " + " -> ".join(c) for c in circles(python_imports())]
    count = sum(len(targets) for targets in edges.values())
    for line in found:
        print(line)
    known = ", ".join(sorted(f"{a} -> {b}" for a, b in KNOWN)) or "none"
    print(f"{len(edges)} files, {count} includes: {len(found)} problems; known: {known}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
