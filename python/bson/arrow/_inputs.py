"""bson.arrow's sources beyond plain BSON that the native reader takes as it is: compressed
content (gzip, zstd, bz2, xz), URLs opened through fsspec, and progress bars.

Compressed content is told by its first bytes, never by a file's name, and is decompressed on a
thread of its own into a bounded run of pieces that the native reader takes as a file object:
the libraries release the interpreter lock while they decompress, so that decompression runs
beside the decoding, and memory stays bounded whatever the content expands to.

Of the magic numbers only gzip's can begin a valid BSON stream: its first four bytes, read as
a document's length, claim 560,927 bytes (or that plus a multiple of 16 MiB). Such input is
gzip when its first 64 KiB decompress as gzip, and BSON otherwise, unless it cannot be that
either (its first element's type is none, or its first document runs past the input's end).
zstd's magic reads as a negative length; bz2's and xz's are followed by a byte that is no BSON
type.
"""

from __future__ import annotations

import bz2
import collections
import gzip
import importlib
import io
import lzma
import os
import re
import stat
import threading
import weakref
import zlib
from collections.abc import Callable, Iterator
from typing import Any

# What is read to tell gzip from BSON; the other formats need six bytes.
_HEAD = 64 * 1024
# Decompressed bytes per piece, and compressed bytes per read of the source.
_PIECE = 1 << 20
_INPUT = 256 * 1024
# How far decompression runs ahead of the reader: about a round of the native reader's input.
_AHEAD = 32 << 20

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_BSON_TYPES = frozenset(range(0x01, 0x14)) | {0x7F, 0xFF}


def is_url(source: object) -> bool:
    """Whether `source` is a string with a scheme (s3://, https://, memory://, file://, ...),
    which fsspec opens. A local file with such a name is reached by a `pathlib.Path`."""
    return isinstance(source, str) and _URL.match(source) is not None


def _fsspec() -> Any:
    try:
        return importlib.import_module("fsspec")
    except ImportError:
        raise ImportError("a URL is opened through fsspec: pip install 'bson[remote]'") from None


def _zstd() -> Any:
    for name in ("compression.zstd", "backports.zstd"):
        try:
            return importlib.import_module(name)
        except ImportError:
            pass
    raise ImportError(
        "zstd-compressed input needs Python 3.14 or the backports.zstd package: "
        "pip install 'bson[zstd]'"
    )


def compression(head: bytes, size: int | None) -> str | None:
    """The compression that input beginning with `head` (of `size` bytes when known) carries:
    "gzip", "zstd", "bz2", "xz", or None for BSON. Input that begins as gzip and can be
    neither gzip nor BSON is a ValueError."""
    if head.startswith(b"\x28\xb5\x2f\xfd"):
        return "zstd"
    if head.startswith(b"\xfd7zXZ\x00"):
        return "xz"
    if len(head) >= 5 and head.startswith(b"BZh") and head[3] in b"123456789":
        # A block's or the stream's end's magic follows.
        if head[4] in (0x31, 0x17):
            return "bz2"
    if head.startswith(b"\x1f\x8b\x08"):
        return _gzip_or_bson(head, size)
    return None


def _gzip_or_bson(head: bytes, size: int | None) -> str | None:
    decompressor = zlib.decompressobj(31)
    data = head
    try:
        while data and not decompressor.eof:
            decompressor.decompress(data, _PIECE)  # output bounded, and not kept
            data = decompressor.unconsumed_tail
        return "gzip"
    except zlib.error as error:
        failure = error
    length = int.from_bytes(head[:4], "little")
    if len(head) > 4 and head[4] in _BSON_TYPES and (size is None or length <= size):
        return None
    raise ValueError(f"the input begins as gzip does but is neither gzip nor BSON: {failure}")


def read_bytes(raw: Any, count: int) -> bytes:
    """Up to `count` bytes of a file object, as bytes; what the native reader refuses is refused
    here in its words."""
    data = raw.read(count)
    if data is None:
        raise BlockingIOError("the file has no data ready: bson.arrow reads files in blocking mode")
    if isinstance(data, (bytearray, memoryview)):
        data = bytes(data)
    if not isinstance(data, bytes):
        raise TypeError(f"the file's read() returned {type(data).__name__}, not bytes")
    return data


def _head(raw: Any) -> bytes:
    """The first bytes of a file object: six, or 64 KiB where they begin as gzip does."""
    head = b""
    want = 6
    while len(head) < want:
        data = read_bytes(raw, want - len(head))
        if not data:
            break
        head += data
        if len(head) >= 3 and head.startswith(b"\x1f\x8b\x08"):
            want = _HEAD
    return head


def path_compression(path: str | bytes | os.PathLike[Any]) -> str | None:
    """The compression of the regular file at `path`; None also for what is no regular file
    (a pipe's data would be taken by a look) or cannot be read (the reader says why)."""
    try:
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            return None
        with open(path, "rb") as file:
            head = _head(file)
    except OSError:
        return None
    return compression(head, info.st_size)


def seek_to(file: Any, position: int) -> None:
    """Seeks a file to `position`, checked: one that says it moved and did not would be read
    from elsewhere."""
    file.seek(position)
    if file.tell() != position:
        raise OSError("the file did not seek back to where it was for the reading")


class FileWindow:
    """A seekable file read from a position of its own, so that several readers of one file
    each read all of it, one after another or side by side."""

    __slots__ = ("_file", "_position", "_lock")

    def __init__(self, file: Any, position: int, lock: threading.Lock) -> None:
        self._file = file
        self._position = position
        self._lock = lock

    def read(self, n: int) -> Any:
        with self._lock:
            seek_to(self._file, self._position)
            chunk = self._file.read(n)
            if isinstance(chunk, (bytes, bytearray)):
                self._position += len(chunk)
        return chunk

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._position

    def seek(self, position: int) -> int:
        self._position = position
        return position

    def close(self) -> None:
        pass


class _Forward:
    """A file read front to back: it cannot seek; closing it runs its finalizer."""

    _finalizer: Any

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def close(self) -> None:
        self._finalizer()


class _Prefixed(_Forward):
    """A file that cannot seek, with the bytes already taken from it to look at put back."""

    def __init__(self, head: bytes, raw: Any) -> None:
        self._head = head
        self._raw = raw

    def read(self, n: int = -1) -> Any:
        if self._head:
            piece = self._head if n < 0 else self._head[:n]
            self._head = self._head[len(piece) :]
            return piece
        return self._raw.read(n)  # as it comes: the native reader tells what it cannot take

    def close(self) -> None:
        pass  # the caller's file, left open


class _Counting(_Forward):
    """A source whose bytes read are counted on a progress bar, closed at the end."""

    def __init__(self, raw: Any, bar: Any, own: bool) -> None:
        self._raw = raw
        self._bar = bar
        self._finalizer = weakref.finalize(self, _close_all, bar, raw if own else None)

    def read(self, n: int = -1) -> Any:
        data = self._raw.read(n)
        if isinstance(data, (bytes, bytearray)):
            if data:
                self._bar.update(len(data))
            else:
                self._bar.close()
        return data



def _close_all(*closables: Any) -> None:
    for closable in closables:
        if closable is not None:
            closable.close()


class _Pipe:
    """Pieces handed from the decompressing thread to the reader, at most `limit` bytes of them
    waiting at once; then the end, or the error that ended it."""

    def __init__(self, limit: int) -> None:
        self._changed = threading.Condition()
        self._pieces: collections.deque[bytes] = collections.deque()
        self._size = 0
        self._limit = limit
        self._done = False
        self._closed = False
        self._error: BaseException | None = None

    def put(self, piece: bytes) -> bool:
        """False once the reader has gone."""
        with self._changed:
            while self._size >= self._limit and not self._closed:
                self._changed.wait()
            if self._closed:
                return False
            self._pieces.append(piece)
            self._size += len(piece)
            self._changed.notify_all()
            return True

    def finish(self, error: BaseException | None = None) -> None:
        with self._changed:
            self._done = True
            self._error = error
            self._changed.notify_all()

    def close(self) -> None:
        with self._changed:
            self._closed = True
            self._pieces.clear()
            self._size = 0
            self._changed.notify_all()

    def get(self, n: int) -> bytes:
        """Up to `n` bytes (all that is waiting for n < 0), b"" at the end; waits for one piece."""
        with self._changed:
            while not self._pieces and not self._done and not self._closed:
                self._changed.wait()
            if self._closed:
                raise ValueError("read of a closed file")
            if not self._pieces:
                if self._error is not None:
                    raise self._error
                return b""
            taken: list[bytes] = []
            size = 0
            while self._pieces and (n < 0 or size < n):
                piece = self._pieces.popleft()
                if n >= 0 and size + len(piece) > n:
                    self._pieces.appendleft(piece[n - size :])
                    piece = piece[: n - size]
                taken.append(piece)
                size += len(piece)
            self._size -= size
            self._changed.notify_all()
        return taken[0] if len(taken) == 1 else b"".join(taken)


def _gzip_pieces(raw: Any) -> Iterator[bytes]:
    # GzipFile reads concatenated members, allows the zero padding after them, and refuses
    # any other trailing bytes and a truncated member.
    with gzip.GzipFile(fileobj=raw, mode="rb") as file:
        while piece := file.read(_PIECE):
            yield piece


def _stream_pieces(raw: Any, new: Callable[[], Any], name: str) -> Iterator[bytes]:
    """The content of concatenated bz2, xz or zstd streams, with zero padding allowed after
    each, and anything else after a whole stream refused rather than dropped."""
    decompressor = new()
    pending = b""
    while True:
        data = b""
        if decompressor.needs_input:
            data, pending = pending or read_bytes(raw, _INPUT), b""
            if not data:
                raise EOFError(f"the {name}-compressed input is truncated: it ends inside a stream")
        try:
            piece = decompressor.decompress(data, _PIECE)
        except EOFError:
            raise
        except Exception as error:  # each library's own error class for bad data
            raise ValueError(f"the {name}-compressed input is corrupt: {error}") from error
        if piece:
            yield piece
        if decompressor.eof:
            rest = decompressor.unused_data.lstrip(b"\0")
            while not rest:
                more = read_bytes(raw, _INPUT)
                if not more:
                    return
                rest = more.lstrip(b"\0")
            decompressor = new()
            pending = rest


def _pieces(raw: Any, name: str) -> Iterator[bytes]:
    if name == "gzip":
        return _gzip_pieces(raw)
    if name == "bz2":
        return _stream_pieces(raw, bz2.BZ2Decompressor, name)
    if name == "xz":
        return _stream_pieces(raw, lambda: lzma.LZMADecompressor(lzma.FORMAT_XZ), name)
    return _stream_pieces(raw, _zstd().ZstdDecompressor, name)


def _pump(raw: Any, name: str, pipe: _Pipe) -> None:
    """The decompressing thread: pieces into the pipe until the end, an error, or the reader
    going away; then the source is closed."""
    try:
        for piece in _pieces(raw, name):
            if not pipe.put(piece):
                return
        pipe.finish()
    except EOFError as error:
        pipe.finish(EOFError(f"the {name}-compressed input is truncated: {error}"))
    except gzip.BadGzipFile as error:
        pipe.finish(ValueError(f"the gzip-compressed input is corrupt: {error}"))
    except zlib.error as error:
        pipe.finish(ValueError(f"the gzip-compressed input is corrupt: {error}"))
    except BaseException as error:  # told to the reader, whatever it is
        pipe.finish(error)
    finally:
        try:
            raw.close()
        except Exception:  # the source's own failure to close is no news to the reader
            pass


class _Decompressed(_Forward):
    """The decompressed content of a source, as a file that cannot seek; decompressed on a
    thread of its own, at most `_AHEAD` bytes ahead of the reader."""

    def __init__(self, raw: Any, name: str) -> None:
        self._pipe = _Pipe(_AHEAD)
        self._lock = threading.Lock()
        thread = threading.Thread(
            target=_pump, args=(raw, name, self._pipe), name=f"bson {name}", daemon=True
        )
        # A seekable source is waited for when closed, so that it is left alone from then on
        # (its reads end soon); a pipe's read may wait for ever, and is not.
        seekable = bool(getattr(raw, "seekable", lambda: False)())
        self._finalizer = weakref.finalize(self, _stop, self._pipe, thread, seekable)
        thread.start()

    def read(self, n: int = -1) -> bytes:
        with self._lock:
            return self._pipe.get(n)



def _stop(pipe: _Pipe, thread: threading.Thread, wait: bool) -> None:
    pipe.close()
    if wait and thread is not threading.current_thread():
        thread.join()


class Source:
    """A source that the native reader gets through Python: each `open()` gives a file object
    of its content from the start (`reopenable`), or the one only (a file that cannot seek)."""

    def __init__(
        self,
        open_raw: Callable[[], Any],
        *,
        reopenable: bool,
        compressed: str | None,
        name: str,
        size: int | None,
        progress: bool,
        own: bool,
        restore: Callable[[], object] | None = None,
    ) -> None:
        self._open_raw = open_raw
        self.reopenable = reopenable
        self.compressed = compressed
        self._name = name
        self._size = size
        self._progress = progress
        self._own = own
        self._opened = False
        self.restore = restore or (lambda: None)

    def open(self, stage: str = "") -> Any:
        if self._opened and not self.reopenable:
            raise ValueError("the source gives its data once, and was read")
        self._opened = True
        raw = self._open_raw()
        if self._progress:
            from bson import _streams

            raw = _Counting(raw, _streams.progress(self._name + stage, self._size), self._own)
        if self.compressed is not None:
            return _Decompressed(raw, self.compressed)
        return raw


def resolve(
    source: object,
    *,
    storage_options: dict[str, Any] | None = None,
    progress: bool = False,
    ranged: bool = False,
) -> Source | None:
    """How the native reader gets `source`: None for as it is (a plain path, buffer or file),
    else a `Source`. `ranged` (an offset or length given) refuses compressed content, whose
    bytes have no offsets to read from."""
    if not isinstance(progress, bool):
        raise TypeError(f"progress must be a bool, not {type(progress).__name__}")
    if is_url(source):
        return _url(str(source), storage_options or {}, progress, ranged)
    if storage_options is not None:
        raise ValueError("storage_options apply to a URL (such as s3://...) only")
    if isinstance(source, (str, os.PathLike)):
        return _path(source, progress, ranged)
    if hasattr(source, "read"):
        return _file(source, progress, ranged)
    return _buffer(source, ranged)


def _refuse_ranged(name: str) -> None:
    raise ValueError(
        f"the input is {name}-compressed: offset and length select bytes of a file as stored, "
        "and a compressed file is read whole"
    )


def _path(source: str | os.PathLike[Any], progress: bool, ranged: bool) -> Source | None:
    path = os.fsencode(source)
    if b"\0" in path:
        return None  # refused as before
    try:
        info = os.stat(path)
    except OSError:
        return None  # the native reader says why
    if not stat.S_ISREG(info.st_mode):
        return None  # a look would take a pipe's data: read as it is
    name = path_compression(path)
    if name is not None and ranged:
        _refuse_ranged(name)
    if (name is None and not progress) or ranged:
        return None
    return Source(
        lambda: open(path, "rb"),
        reopenable=True,
        compressed=name,
        name=os.fsdecode(source),
        size=info.st_size,
        progress=progress,
        own=True,
    )


def _file(file: Any, progress: bool, ranged: bool) -> Source | None:
    seekable = getattr(file, "seekable", None)
    if seekable is not None and seekable():
        position = file.tell()
        try:
            head = _head(file)
        finally:
            seek_to(file, position)
        size = _size(file, position)
        name = compression(head, size)
        if name is not None and ranged:
            _refuse_ranged(name)
        if (name is None and not progress) or ranged:
            return None
        lock = threading.Lock()
        return Source(
            lambda: FileWindow(file, position, lock),
            reopenable=True,
            compressed=name,
            name=str(getattr(file, "name", "<file>")),
            size=size,
            progress=progress,
            own=False,
            restore=lambda: file.seek(position),
        )
    if ranged:
        return None  # its range is read as it is
    head = _head(file)
    return Source(
        lambda: _Prefixed(head, file),
        reopenable=False,
        compressed=compression(head, None),
        name=str(getattr(file, "name", "<file>")),
        size=None,
        progress=progress,
        own=False,
    )


def _size(file: Any, position: int) -> int | None:
    """The bytes of a seekable file from `position` on, where its descriptor tells."""
    try:
        info = os.fstat(file.fileno())
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None
    return max(info.st_size - position, 0) if stat.S_ISREG(info.st_mode) else None


def _buffer(source: object, ranged: bool) -> Source | None:
    try:
        view = memoryview(source)  # type: ignore[arg-type]
    except TypeError:
        return None  # refused as before
    if not view.c_contiguous:
        return None
    view = view.cast("B")
    name = compression(view[:_HEAD].tobytes(), view.nbytes)
    if name is None:
        return None
    if ranged:
        _refuse_ranged(name)
    return Source(
        lambda: io.BytesIO(view),
        reopenable=True,
        compressed=name,
        name="<bytes>",
        size=view.nbytes,
        progress=False,
        own=True,
    )


def _url(url: str, options: dict[str, Any], progress: bool, ranged: bool) -> Source:
    if ranged:
        raise ValueError("offset and length select bytes of a local file or buffer, not of a URL")
    opened = _fsspec().open(url, "rb", **options)
    # Looked at, and closed: every reading opens it again.
    with opened.open() as file:
        size = getattr(file, "size", None)
        head = _head(file)
    name = compression(head, size if isinstance(size, int) else None)

    def open_raw() -> Any:
        return opened.open()

    return Source(
        open_raw,
        reopenable=True,
        compressed=name,
        name=url,
        size=size if isinstance(size, int) else None,
        progress=progress,
        own=True,
    )
