"""Output files that appear only when complete, for the command's ``-o`` and `bson.arrow.write`.

A regular file (or a new path) is written under a temporary name in its own folder and renamed
into place only once complete, so that a failed write leaves what was there before and no
temporary file; through a symbolic link, that is the link's target, so the link stays. Anything
else (a device, a FIFO, one of this process's open descriptors) is written into as it is:
renaming over it would replace it.
"""

from __future__ import annotations

import contextlib
import os
import re
import stat
import tempfile
from collections.abc import Iterator
from typing import IO


@contextlib.contextmanager
def open_output(path: str | os.PathLike[str]) -> Iterator[IO[bytes]]:
    """The file at `path`, open for writing as the module's docstring says.

    What cannot be opened is the OSError of the open, naming `path`.
    """
    path = os.fspath(path)
    descriptor = own_descriptor(path)
    if descriptor is not None:
        # Written through a copy of the descriptor, at its offset: a file opened for appending,
        # or shared with the commands around this one, keeps what they wrote before and after.
        with os.fdopen(os.dup(descriptor), "wb") as stream:
            yield stream
        return
    try:
        info: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        info = None
    target = os.path.realpath(path)
    if info is not None and not (stat.S_ISREG(info.st_mode) and same_file(target, info)):
        # Also a regular file that the resolved name does not lead to (a /proc/self/fd link).
        with open(path, "wb") as stream:
            yield stream
        return
    with replace_file(path, target, info) as out:
        yield out


def own_descriptor(path: str) -> int | None:
    """The number of this process's open descriptor that `path` leads to (/dev/stdout,
    /dev/fd/N, /proc/self/fd/N, or a link to one of them), or None.

    Renaming a file into place there would swap out the file behind the descriptor, and opening
    it anew would truncate it: either loses what others wrote to it.
    """
    folders = re.compile(rf"/proc/{os.getpid()}(?:/task/[0-9]+)?/fd")
    at = os.path.abspath(path)
    for _ in range(40):  # the kernel's own limit on links followed
        name = os.path.basename(at)
        if folders.fullmatch(os.path.realpath(os.path.dirname(at))):
            return int(name) if name.isascii() and name.isdigit() else None
        try:
            link = os.readlink(at)
        except OSError:  # not a link, or not there: an ordinary path
            return None
        at = os.path.join(os.path.dirname(at), link)
    return None


def same_file(path: str, info: os.stat_result) -> bool:
    try:
        return os.path.samestat(os.stat(path), info)
    except OSError:
        return False


@contextlib.contextmanager
def replace_file(path: str, target: str, info: os.stat_result | None) -> Iterator[IO[bytes]]:
    """A temporary file beside `target` that replaces it once written, with its owner and mode."""
    try:
        fd, temp = tempfile.mkstemp(
            dir=os.path.dirname(target), prefix=f".{os.path.basename(target)}.", suffix=".part"
        )
    except OSError as error:
        # Named by the path asked for, not the temporary name.
        raise type(error)(error.errno, error.strerror, path) from None
    try:
        with os.fdopen(fd, "wb") as out:
            yield out
            out.flush()
            if info is None:
                # mkstemp makes the file private; give it the mode a plain open would.
                umask = os.umask(0)
                os.umask(umask)
                mode = 0o666 & ~umask
            else:
                # The owner where we may (before the mode: a change of owner clears set-id bits).
                with contextlib.suppress(OSError):
                    os.fchown(out.fileno(), info.st_uid, info.st_gid)
                mode = stat.S_IMODE(info.st_mode)
            os.fchmod(out.fileno(), mode)
            # On disk before the rename, so a crash cannot leave an empty file in its place.
            os.fsync(out.fileno())
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
