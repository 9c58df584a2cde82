"""Running a call on a given thread, for the cases whose stack depth is the point.

Sanitizer frames are several times the product's, so under a sanitizer the deepest cases run
on a thread with a large stack; the plain builds must fit in the default one.
"""

import os
import threading

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
LARGE_STACK = 512 * 1024 * 1024


def in_thread(function, *args, stack_size=0, **kwargs):
    """The result of the call run in a new thread, or its exception raised here."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function(*args, **kwargs)
        except BaseException as error:  # handed back to the caller's thread
            outcome["error"] = error

    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def on_large_stack(function, *args, **kwargs):
    return in_thread(function, *args, stack_size=LARGE_STACK, **kwargs)


def on_main_thread(function, *args, **kwargs):
    """Here, or on a large stack under a sanitizer."""
    if SANITIZED:
        return on_large_stack(function, *args, **kwargs)
    return function(*args, **kwargs)


def on_new_thread(function, *args):
    """On a new thread with the default stack, or a large one under a sanitizer."""
    return in_thread(function, *args, stack_size=LARGE_STACK if SANITIZED else 0)
