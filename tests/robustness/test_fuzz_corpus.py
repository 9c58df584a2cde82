"""The fuzzers' saved corpus, replayed on this build with the fuzzers' own oracle.

Every input under fuzz/corpus/TARGET goes through that target of fuzz/targets.py: the codec must
give a value or the exception named for that input, and what it gives must survive the round
trip the target checks. Inputs of past findings (files named finding-*) stay in the corpus, so
this replay is their regression test too.
"""

import sys

import pytest

from support import ROOT

sys.path.insert(0, str(ROOT / "fuzz"))

import targets  # noqa: E402

from support.hooks import hook
from support.threads import on_main_thread


def replay(target, inputs):
    """The failures of the inputs, each named; nesting cases need the sanitizers' large stack."""
    failures = []
    for path in inputs:
        try:
            target(path.read_bytes())
        except Exception as error:
            failures.append(f"{path.name}: {type(error).__name__}: {error}"[:300])
    return failures


def corpus(target):
    folder = ROOT / "fuzz" / "corpus" / target
    return sorted(folder.iterdir()) if folder.is_dir() else []


@pytest.mark.parametrize("target", list(targets.TARGETS))
def test_saved_inputs_behave(target):
    inputs = corpus(target)
    assert inputs, f"no saved inputs for {target}"
    if target in targets.HOOKS:
        hook(targets.HOOKS[target])
    failures = on_main_thread(replay, targets.TARGETS[target], inputs)
    assert not failures, f"{len(failures)} of {len(inputs)} inputs:\n" + "\n".join(failures[:20])

