"""Deep nesting on small stacks: a clean refusal, never a crash.

The interpreter's recursion budget (about 10,000 native levels) is more than a small thread stack
holds, so the nesting guard also keeps clear of the end of the thread's own stack. Each stack runs
its table of cases (support/stack_child.py) in a child process, so that a crash fails only its own test.
"""

import subprocess
import sys

import pytest

from support import TESTS, child_env
from support.nesting import COUNTED_BUDGET
from support.threads import SANITIZED

KIB = 1024

# The interpreter's words (the decoder reports them as InvalidBSON). Where the interpreter's own
# budget runs out first, inside a call the codec makes, the where-text is another's or none.
REFUSED = {
    "encode": "RecursionError: maximum recursion depth exceeded",
    "decode": "InvalidBSON: maximum recursion depth exceeded",
    "json": "RecursionError: maximum recursion depth exceeded",
}

# (where, stack size, resource limit of the child's main stack or None)
STACKS = [
    pytest.param("thread", 256 * KIB, None, id="thread-256k"),
    pytest.param("thread", 1024 * KIB, None, id="thread-1m"),
    pytest.param("c-thread", 256 * KIB, None, id="c-thread-256k"),
    pytest.param("main", 0, None, id="main-thread"),
    pytest.param("main", 0, 1024, id="main-thread-1m-limit"),
    # The child runs it through 3.13's _interpreters module.
    pytest.param("subinterpreter", 256 * KIB, None, id="subinterpreter-256k",
                 marks=pytest.mark.skipif(sys.version_info < (3, 13), reason="3.13 and later")),
]


def run_child(where, stack_size, limit_kib):
    command = [sys.executable, "-m", "support.stack_child", where, str(stack_size)]
    if limit_kib is not None:
        # The main thread's stack is sized by the resource limit in force when the process starts.
        command = ["sh", "-c", f'ulimit -s {limit_kib} && exec "$@"', "sh", *command]
    return outcomes_of(command)


def outcomes_of(command):
    """Runs a child that prints a tab-separated outcome per case; a crash fails only the caller."""
    result = subprocess.run(
        command,
        capture_output=True,
        text=True,
        cwd=TESTS,
        env=child_env(),
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-4000:]}"
    return dict(line.split("\t", 1) for line in result.stdout.splitlines())


def refused(case, outcome):
    direction = next(word for word in REFUSED if word in case)
    return outcome.startswith(REFUSED[direction])


@pytest.mark.slow
@pytest.mark.parametrize(("where", "stack_size", "limit_kib"), STACKS)
def test_deep_nesting_is_refused_cleanly_on_any_stack(where, stack_size, limit_kib):
    outcomes = run_child(where, stack_size, limit_kib)
    assert outcomes
    for case, outcome in outcomes.items():
        depth = case.rsplit("-", 1)[-1]
        # Past the interpreter's budget, or a chain of replacements that never ends: refused on
        # every stack. Below it: done, or refused when the stack cannot hold it.
        beyond = depth.isdigit() and int(depth) > 10_000 and COUNTED_BUDGET
        if not depth.isdigit() or beyond or outcome != "ok":
            assert refused(case, outcome), (case, outcome)
    if not SANITIZED:
        # The guard refuses only what the stack cannot hold: shallow enough nesting fits even
        # the smallest of these stacks. (Sanitizer frames are several times larger.)
        shallow = [case for case in outcomes if case.endswith(("-500", "-100", "-250"))]
        if sys.version_info < (3, 11) and stack_size:
            # 3.10 runs the Python code of each level's Code on the native stack as well, and a
            # small thread then holds a little under 500 levels of scopes.
            shallow = [case for case in shallow if case != "decode-code-scopes-500"]
        assert shallow and all(outcomes[case] == "ok" for case in shallow), outcomes


# Nesting along the dict walk's slower steps, each level taking more stack than a plain dict's:
# keys checked, keys of a str subclass, dict subclasses, split tables (instance dicts). Built,
# checked and freed on the main thread; encoded on the smallest stack.
SLOW_STEPS_CHILD = """
import sys, threading
import bson
from support.nesting import nested_bytes

class Key(str):
    pass

class Sub(dict):
    pass

class Holder:
    pass

def nest(kind, depth):
    value, kept = {}, []
    for _ in range(depth):
        if kind == "str-subclass-keys":
            value = {Key("a"): value}
        elif kind == "dict-subclasses":
            value = Sub(a=value)
        elif kind == "split-tables":
            holder = Holder()
            holder.a = value
            kept.append(holder)
            value = vars(holder)
        else:
            value = {"a": value}
    return value, kept

results = []
for kind in ["checked-keys", "str-subclass-keys", "dict-subclasses", "split-tables"]:
    for depth in [100, 3000, 20000]:
        value, kept = nest(kind, depth)
        def body():
            try:
                got = bson.encode(value, check_keys=kind == "checked-keys")
                results.append("ok" if got == nested_bytes(depth, "documents") else "wrong result")
            except RecursionError as error:
                results.append(f"RecursionError: {error}")
        threading.stack_size(int(sys.argv[1]))
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        print(f"{kind}-{depth}\\t{results.pop()}", flush=True)
"""


@pytest.mark.slow
def test_deep_nesting_along_slow_dict_steps_is_refused_cleanly():
    outcomes = outcomes_of([sys.executable, "-c", SLOW_STEPS_CHILD, str(256 * KIB)])
    assert len(outcomes) == 12, outcomes
    for case, outcome in outcomes.items():
        depth = int(case.rsplit("-", 1)[-1])
        if (depth > 10_000 and COUNTED_BUDGET) or outcome != "ok":
            assert outcome.startswith(REFUSED["encode"]), (case, outcome)
    if not SANITIZED:
        assert all(outcomes[case] == "ok" for case in outcomes if case.endswith("-100")), outcomes
