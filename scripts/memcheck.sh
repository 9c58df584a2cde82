#!/bin/sh
# valgrind memcheck over groups of tests, side by side, one valgrind process per group; fails
# when any group reports a memcheck error or a failing test, and prints that group's log.
#
#   sh scripts/memcheck.sh PYTHON LOGDIR [PYTEST ARGS...]
#
# With pytest arguments, they are the one group; without, the groups below (the round-trip,
# hostile and fuzz-corpus tests in six groups of about five minutes each on a quiet machine).
set -u
PYTHON=$(realpath -s "$1")
LOGDIR=$(realpath -sm "$2")
shift 2
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$LOGDIR"
rm -f "$LOGDIR"/group-*

# Leaks are left to the leak tests: at exit the interpreter keeps what it interned, which
# memcheck would count as lost.
VALGRIND="valgrind --tool=memcheck --error-exitcode=97 --leak-check=no --num-callers=40
    --suppressions=$ROOT/scripts/valgrind-python.supp"

run_group() { # NAME PYTEST-ARGS...
    name=$1
    shift
    (
        cd "$ROOT/tests" &&
            PYTHONMALLOC=malloc $VALGRIND "$PYTHON" -m pytest -c ../pyproject.toml --rootdir=.. \
                -p no:cacheprovider -q "$@"
    ) >"$LOGDIR/group-$name.log" 2>&1
    echo $? >"$LOGDIR/group-$name.rc"
}

start=$(date +%s)
if [ $# -gt 0 ]; then
    run_group args "$@" &
else
    run_group roundtrip-broken "property/test_roundtrip.py::test_broken_bytes_give_a_value_or_invalid_bson" &
    run_group roundtrip-streams "property/test_roundtrip.py::test_decode_all_of_encode_all_gives_back_the_documents" &
    run_group roundtrip property/test_roundtrip.py \
        -k "not test_broken_bytes_give_a_value_or_invalid_bson and not test_decode_all_of_encode_all" &
    run_group hostile-scopes robustness/test_hostile.py -k code-scopes &
    run_group hostile robustness/test_hostile.py -k "not code-scopes" &
    run_group fuzz-corpus robustness/test_fuzz_corpus.py &
fi
wait

status=0
for rc_file in "$LOGDIR"/group-*.rc; do
    name=$(basename "$rc_file" .rc)
    rc=$(cat "$rc_file")
    tests=$(grep -hE "^[0-9]+ [a-z]+.* in [0-9.]+s" "$LOGDIR/$name.log" | tail -n 1)
    summary="$tests; $(grep -h "ERROR SUMMARY" "$LOGDIR/$name.log" | tail -n 1 | sed 's/^==[0-9]*== //')"
    if [ "$rc" = 0 ]; then
        echo "memcheck $name: ok; $summary"
    else
        status=1
        if [ "$rc" = 97 ]; then
            echo "memcheck $name: memcheck errors; $summary"
        else
            echo "memcheck $name: tests failed (exit $rc); $summary"
        fi
        echo "---- $LOGDIR/$name.log"
        cat "$LOGDIR/$name.log"
    fi
done
echo "memcheck: $(($(date +%s) - start)) s"
exit $status
