"""What the ``python -m bson`` command reads and writes, shared by its commands and by convert
(`bson.arrow._convert`): the input files and standard streams, the output files, the progress
bars, the failures it reports in one line, and BSON streams read document by document and dumped
as Extended JSON lines.
"""

from __future__ import annotations

import contextlib
import importlib
import io
import os
import select
import stat
import struct
import sys
from collections.abc import Iterator, Sequence
from typing import IO, Any, Final, Protocol, TextIO

import bson
from bson import _files, json_util
from bson.codec_options import CodecOptions, DatetimeConversion

PROG: Final = "python -m bson"

# Every datetime stays its millisecond count, so a stream with dates beyond the years
# 1 to 9999 dumps and loads unchanged; the UUID representation stays unspecified, so
# binary subtypes 3 and 4 keep their bytes both ways.
CODEC_OPTIONS: Final = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_MS)

# Progress is shown from this input size on, when standard error is a terminal.
PROGRESS_MIN_BYTES: Final = 8 * 1024 * 1024

# A bogus length on a pipe must not allocate gigabytes before the end of input shows.
_READ_CHUNK: Final = 1024 * 1024


class Failure(Exception):
    """One line for standard error; the command exits with status 1."""


class Usage(Exception):
    """A command line that parses but asks for what cannot be: exit status 2, as for the
    command lines that argparse refuses."""


# The status of a command whose reader went away, as the shell reports one that SIGPIPE ended.
STATUS_CLOSED_PIPE: Final = 128 + 13


class Progress(Protocol):
    def update(self, n: int) -> object: ...

    def close(self) -> object: ...


class _NoProgress:
    def update(self, n: int) -> None:
        pass

    def close(self) -> None:
        pass


def progress(name: str, size: int | None) -> Progress:
    """A byte-count progress bar on standard error, or a silent stand-in.

    Shown only for long inputs of known size, when standard error is a terminal and the
    optional `tqdm` library (the ``progress`` extra) is installed.
    """
    if size is None or size < PROGRESS_MIN_BYTES or not sys.stderr.isatty():
        return _NoProgress()
    try:
        tqdm: Any = importlib.import_module("tqdm")
    except ImportError:
        return _NoProgress()
    bar: Progress = tqdm.tqdm(
        total=size,
        desc=name,
        unit="B",
        unit_scale=True,
        unit_divisor=1024,
        leave=False,
        file=sys.stderr,
        dynamic_ncols=True,
    )
    return bar


# ---------------------------------------------------------------------------------------------
# Inputs and outputs


def label(name: str) -> str:
    """The input's name in messages."""
    return "<stdin>" if name == "-" else name


class Waiting(io.RawIOBase):
    """A non-blocking descriptor read as a blocking one: "no data yet" is waited out, never taken
    for the end of the input. Its mode stays as it is, for the other programs that share it."""

    def __init__(self, raw: Any) -> None:
        self.raw = raw

    def readable(self) -> bool:
        return True

    def fileno(self) -> int:
        return int(self.raw.fileno())

    def readinto(self, buffer: Any) -> int:
        while (count := self.raw.readinto(buffer)) is None:
            select.select([self.raw], [], [])
        return int(count)


def standard_input() -> IO[bytes]:
    stdin = sys.stdin.buffer
    try:
        blocking = os.get_blocking(stdin.fileno())
    except (OSError, ValueError):
        return stdin
    if blocking:
        return stdin
    return io.BufferedReader(Waiting(getattr(stdin, "raw", stdin)), _READ_CHUNK)


@contextlib.contextmanager
def open_input(name: str) -> Iterator[tuple[IO[bytes], int | None]]:
    """The input stream and, for a regular file, its size."""
    if name == "-":
        yield standard_input(), None
        return
    try:
        stream = open(name, "rb")
    except OSError as error:
        raise Failure(f"{name}: {error.strerror or error}") from None
    with stream:
        info = os.fstat(stream.fileno())
        yield stream, info.st_size if stat.S_ISREG(info.st_mode) else None


def standard_output() -> TextIO:
    # Started with it closed, Python has None there, and print() would write nowhere.
    if sys.stdout is None:
        raise Failure("standard output is closed")
    return sys.stdout


@contextlib.contextmanager
def open_output(path: str | None) -> Iterator[IO[bytes]]:
    """Standard output, or the file at `path` (bson._files.open_output: a regular file appears
    only once complete; devices, FIFOs and this process's own descriptors are written into)."""
    if path is None or path == "-":
        yield standard_output().buffer
        sys.stdout.buffer.flush()
        return
    with contextlib.ExitStack() as stack:
        try:
            out = stack.enter_context(_files.open_output(path))
        except OSError as error:
            raise Failure(f"{path}: {error.strerror or error}") from None
        yield out


def refuse_same_file(output: str | None, inputs: Sequence[str]) -> None:
    """An input that is the output too (by another name, a link, or standard output pointed at
    it) would be read as it is written, or replaced by what is made of it: refused, as cat does."""
    try:
        if output is None or output == "-":
            out = os.fstat(sys.stdout.fileno())
        else:
            out = os.stat(output)
    except (OSError, AttributeError, ValueError):  # no such output yet, or no standard output
        return
    if not stat.S_ISREG(out.st_mode):
        return
    for name in inputs or ["-"]:
        try:
            info = os.fstat(sys.stdin.fileno()) if name == "-" else os.stat(name)
        except (OSError, AttributeError, ValueError):
            continue
        if os.path.samestat(info, out):
            raise Failure(f"{label(name)}: is also the output; write to another file")


def read_exact(stream: IO[bytes], count: int) -> bytes:
    """Up to `count` bytes; fewer only at the end of the input."""
    if count <= _READ_CHUNK:
        return stream.read(count)
    parts = []
    while count > 0:
        part = stream.read(min(count, _READ_CHUNK))
        if not part:
            break
        parts.append(part)
        count -= len(part)
    return b"".join(parts)


def documents(stream: IO[bytes], size: int | None, name: str) -> Iterator[tuple[int, bytes]]:
    """(offset, bytes) of each document of the stream; a bad frame is a `Failure`."""
    offset = 0
    while True:
        head = read_exact(stream, 4)
        if not head:
            return
        if len(head) < 4:
            raise Failure(f"{name}: offset {offset}: {len(head)} stray bytes at the end")
        (length,) = struct.unpack("<i", head)
        if length < 5:
            raise Failure(f"{name}: offset {offset}: document length {length} is below 5")
        left = size - offset if size is not None else None
        body = read_exact(stream, length - 4) if left is None or length <= left else b""
        if len(body) < length - 4:
            left = 4 + len(body) if left is None else left
            raise Failure(
                f"{name}: offset {offset}: document length {length} runs past the end "
                f"of the input ({left} bytes left)"
            )
        yield offset, head + body
        offset += length


def decode(data: bytes, name: str, offset: int, index: int) -> Any:
    try:
        return bson.decode(data, codec_options=CODEC_OPTIONS)
    except Exception as error:
        raise Failure(f"{name}: offset {offset}: document {index}: {error}") from None


# ---------------------------------------------------------------------------------------------
# Commands


def each_input(files: list[str]) -> Iterator[tuple[str, IO[bytes], int | None, Progress]]:
    """Each input (standard input when none is named), open and with its progress bar."""
    for name in files or ["-"]:
        shown = label(name)
        with open_input(name) as (stream, size), contextlib.closing(progress(shown, size)) as bar:
            yield shown, stream, size, bar


def json_options(canonical: bool = False) -> json_util.JSONOptions:
    mode = json_util.JSONMode.CANONICAL if canonical else json_util.JSONMode.RELAXED
    return json_util.JSONOptions(mode, CODEC_OPTIONS)


def dump_stream(
    out: IO[bytes],
    stream: IO[bytes],
    size: int | None,
    name: str,
    bar: Progress,
    options: json_util.JSONOptions,
    indent: int | None = None,
) -> None:
    """Each document of a BSON stream as Extended JSON, one line each unless indented."""
    for index, (offset, data) in enumerate(documents(stream, size, name)):
        document = decode(data, name, offset, index)
        try:
            text = json_util.dumps(document, options, indent=indent, ensure_ascii=False)
        except Exception as error:
            raise Failure(f"{name}: offset {offset}: document {index}: {error}") from None
        out.write(text.encode("utf-8") + b"\n")
        bar.update(len(data))


def report(message: str) -> None:
    # One line whatever the message holds (a library's error may span several).
    if sys.stderr is None:  # started with standard error closed
        return
    line = " ".join(message.splitlines())
    print(f"{PROG}: {line}", file=sys.stderr, flush=True)
