"""The ``python -m bson`` command: dump, load, validate and convert streams of BSON documents.

A BSON stream is documents laid end to end, as `bson.decode_all` reads them. ``dump`` prints
each as one line of Extended JSON, ``load`` turns such lines back into a stream,
``validate`` decodes every document and reports the first bad one, and ``convert`` turns a
stream into a Parquet, Arrow IPC or Extended JSON lines file, and Parquet or Arrow IPC back.
Failures are one line on standard error and exit status 1, usage errors status 2, and a reader
that goes away ends the command quietly; a regular file named as the output is written under a
temporary name and appears only when the whole output is complete (devices, FIFOs and the
command's own open descriptors, such as /dev/stdout, are written into as they are).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from collections.abc import Callable, Sequence
from typing import IO, Any, Final

import bson
from bson import json_util
from bson._streams import (
    CODEC_OPTIONS,
    PROG,
    STATUS_CLOSED_PIPE,
    Failure,
    Usage,
    decode,
    documents,
    dump_stream,
    each_input,
    json_options,
    label,
    open_input,
    open_output,
    progress,
    refuse_same_file,
    report,
    standard_output,
)

def run_dump(args: argparse.Namespace) -> int:
    options = json_options(args.canonical)
    indent = 2 if args.pretty else None
    refuse_same_file(args.output, args.files)
    with open_output(args.output) as out:
        for shown, stream, size, bar in each_input(args.files):
            dump_stream(out, stream, size, shown, bar, options, indent)
    return 0


def run_load(args: argparse.Namespace) -> int:
    options = json_options()
    if args.output in (None, "-") and standard_output().isatty():
        raise Failure("load writes binary BSON; redirect standard output or use --output FILE")
    refuse_same_file(args.output, args.files)
    with open_output(args.output) as out:
        for shown, stream, _, bar in each_input(args.files):
            batch = Batch(out)
            try:
                for number, line in enumerate(stream, 1):
                    where = f"{shown}:{number}"
                    document = load_line(line, options, where)
                    if document is not None:
                        batch.add(where, document, len(line))
                    bar.update(len(line))
            except Failure:
                # The lines before a bad one are written, as they would be one at a time.
                batch.flush()
                raise
            batch.flush()
    return 0


class Batch:
    """Documents parsed by ``load``, encoded in one call once there are enough of them: few
    calls into the codec, and memory bounded by one batch whatever the size of the input."""

    DOCUMENTS: Final = 1000
    LINE_BYTES: Final = 4 * 1024 * 1024

    def __init__(self, out: IO[bytes]) -> None:
        self.out = out
        self.items: list[tuple[str, dict[str, Any]]] = []
        self.size = 0

    def add(self, where: str, document: dict[str, Any], size: int) -> None:
        self.items.append((where, document))
        self.size += size
        if len(self.items) >= self.DOCUMENTS or self.size >= self.LINE_BYTES:
            self.flush()

    def flush(self) -> None:
        items, self.items, self.size = self.items, [], 0
        if not items:
            return
        try:
            data = bson.encode_all([document for _, document in items], codec_options=CODEC_OPTIONS)
        except Exception:
            # One of them cannot be encoded: again one by one, so that the documents before it
            # are written and the error names its line.
            for where, document in items:
                self.out.write(encode_line(document, where))
            return
        self.out.write(data)


def load_line(line: bytes, options: json_util.JSONOptions, where: str) -> dict[str, Any] | None:
    """The document of one line of Extended JSON, or None for a blank line."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"{where}: not UTF-8 text ({error.reason} at byte {error.start})") from None
    if not text.strip():
        return None
    text = text.rstrip("\r\n")  # so that a JSON error's column counts within the line
    try:
        document = json_util.loads(text, options)
    except json.JSONDecodeError as error:
        raise Failure(f"{where}:{error.colno}: not JSON: {error.msg}") from None
    except ValueError as error:
        raise Failure(f"{where}: {error}") from None
    if not isinstance(document, dict):
        what = "an array" if isinstance(document, list) else "a single value"
        raise Failure(f"{where}: a document must be a JSON object, not {what}")
    return document


def encode_line(document: dict[str, Any], where: str) -> bytes:
    try:
        return bson.encode(document, codec_options=CODEC_OPTIONS)
    except Exception as error:
        raise Failure(f"{where}: {error}") from None


def run_validate(args: argparse.Namespace) -> int:
    status = 0
    for name in args.files or ["-"]:
        try:
            with open_input(name) as (stream, size):
                count, total = validate_stream(stream, size, label(name))
        except Failure as failure:
            report(str(failure))
            status = 1
            continue
        noun = "document" if count == 1 else "documents"
        print(f"{label(name)}: {count} {noun}, {total} bytes, valid", file=standard_output())
    return status


def validate_stream(stream: IO[bytes], size: int | None, name: str) -> tuple[int, int]:
    count = total = 0
    with contextlib.closing(progress(name, size)) as bar:
        for offset, data in documents(stream, size, name):
            decode(data, name, offset, count)
            bar.update(len(data))
            count += 1
            total += len(data)
    return count, total


# ---------------------------------------------------------------------------------------------
# Entry point


def run_convert(args: argparse.Namespace) -> int:
    from bson.arrow import _convert

    return _convert.run(args)


class ShowVersion(argparse.Action):
    """--version: the package's version, read from its metadata only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, top: argparse.ArgumentParser, *_: Any) -> None:
        print(f"bson {bson.__version__}")
        top.exit()


def positive(text: str) -> int:
    """An argparse type: a whole number from 1 to the largest C int, which native code takes."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= 2**31 - 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from 1 to 2147483647")
    return value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog=PROG,
        description="Dump, load, validate and convert streams of BSON documents.",
        epilog="Exit status: 0 done, 1 failed (one line on standard error), 2 a usage error.",
    )
    top.add_argument("--version", action=ShowVersion, help="print the version and exit")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, run: Callable[[argparse.Namespace], int], text: str) -> Any:
        sub = commands.add_parser(name, help=text, description=text)
        sub.set_defaults(run=run, parser=sub)
        return sub

    dump = command(
        "dump", run_dump, "Print each document of BSON streams as one line of Extended JSON."
    )
    dump.add_argument(
        "--canonical",
        action="store_true",
        help="canonical Extended JSON, which keeps every BSON type (default: relaxed)",
    )
    dump.add_argument("--pretty", action="store_true", help="indent each document")
    load = command(
        "load", run_load, "Turn lines of Extended JSON, one document a line, into a BSON stream."
    )
    validate = command(
        "validate", run_validate, "Check every document of BSON streams; report the first bad one."
    )
    convert = command(
        "convert",
        run_convert,
        "Convert a BSON stream to Parquet or Arrow IPC (.parquet, .arrow, .feather, .ipc) or to "
        "lines of relaxed Extended JSON (.ndjson, .jsonl), or a Parquet or Arrow IPC file to "
        "BSON (.bson), by the output's extension. Without --schema, the schema is inferred from "
        "the whole input, which is read twice (standard input and pipes are first copied to a "
        "temporary file).",
    )
    convert.add_argument(
        "input", metavar="INPUT", help="the file to convert (- for standard input)"
    )
    convert.add_argument("output", metavar="OUTPUT", help="the file to write; its extension says how")
    convert.add_argument(
        "--from",
        dest="input_format",
        choices=("bson", "parquet", "ipc"),
        help="the input's format, for an input whose name does not say it (standard input, "
        "/dev/fd/N, a file without its extension); default: by the input's extension, BSON "
        "when it has none and the output is not .bson",
    )
    to_arrow = convert.add_argument_group("BSON to Parquet or Arrow IPC")
    to_arrow.add_argument(
        "--schema",
        metavar="FILE",
        help="the Arrow schema to write, in IPC form (an Arrow stream or file, or a serialized "
        "schema), instead of one inferred from the input",
    )
    to_arrow.add_argument(
        "--on-mismatch",
        choices=("error", "null"),
        help="a value that its column cannot hold fails the command (error, the default) or is "
        "written as null and counted on standard error (null)",
    )
    to_arrow.add_argument(
        "--unexpected-field",
        choices=("error", "ignore"),
        help="a field that the schema lacks fails the command (error, the default) or is left "
        "out (ignore)",
    )
    to_arrow.add_argument(
        "--threads", type=positive, metavar="N", help="decode on N threads (default: every core)"
    )
    to_bson = convert.add_argument_group("Parquet or Arrow IPC to BSON")
    to_bson.add_argument(
        "--nulls",
        choices=("omit", "null"),
        help="null values are left out of their documents (omit, the default) or written as "
        "BSON null (null)",
    )
    for sub in (dump, load):
        sub.add_argument(
            "-o",
            "--output",
            metavar="FILE",
            help="write to FILE, which appears only when complete (default: standard output)",
        )
    for sub in (dump, load, validate):
        sub.add_argument(
            "files", nargs="*", metavar="FILE", help="input files; standard input when none or -"
        )
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        status = run(args)
        # Inside the handlers below: a reader that has gone shows here for short outputs.
        if sys.stdout is not None:
            sys.stdout.flush()
        return status
    except Usage as usage:
        args.parser.error(str(usage))
    except Failure as failure:
        report(str(failure))
    except KeyboardInterrupt:
        report("interrupted")
        return 130
    except BrokenPipeError:
        return closed_pipe()
    except OSError as error:
        report(f"{error.filename}: {error.strerror}" if error.filename else str(error))
    except Exception as error:  # the promise is one line, never a traceback
        report(f"unexpected {type(error).__name__}: {error}")
    return 1


def closed_pipe() -> int:
    """The reader has gone: stop quietly, as `cat` does, and keep the interpreter's final flush
    of standard output from failing again."""
    try:
        sys.stdout.flush()
    except OSError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    return STATUS_CLOSED_PIPE
