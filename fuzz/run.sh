#!/bin/sh
# Run the fuzz targets under the sanitizers: run.sh TARGET|all SECONDS, or run.sh --merge TARGET|all
# to fold what the runs found (and the seeds) into the saved corpus, keeping only inputs that add
# coverage. New inputs go to fuzz/corpus-work/TARGET, crashes to fuzz/corpus-work/artifacts/.
set -u
cd "$(dirname "$0")/.."
PY=${FUZZ_PY:-.venv-fuzz/bin/python}
ALL="bson_to_dict decode_all element_to_dict array_of_documents encode vector arrow_read arrow_write"
merge=0
if [ "${1:-}" = "--merge" ]; then merge=1; shift; fi
which=${1:-all}
seconds=${2:-300}
[ "$which" = all ] && which=$ALL
runtime=$("$PY" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so
work=fuzz/corpus-work
mkdir -p "$work/artifacts" "$work/logs"

# The interpreter's own arenas would hide over-reads from the sanitizer; its leaks at exit are
# not ours; a huge length must give MemoryError rather than abort. -malloc_limit_mb makes any
# single allocation far beyond what an input of a few KiB needs a finding.
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }  # links kept: a venv's python
run() {
    self="$work/bin/$1"
    mkdir -p "$work/bin"
    printf '#!/bin/sh\nexec "%s" "%s" %s "$@"\n' "$(abs "$PY")" "$(abs fuzz/fuzz_quern.py)" "$1" >"$self"
    chmod +x "$self"
    shift
    env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc FUZZ_SELF="$self" \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$self" "$@"
}

# Sanitizer frames are several times the product's: the deepest nesting cases need more than
# the default 8 MiB of main-thread stack that the plain builds fit in.
ulimit -s 1048576 2>/dev/null || ulimit -s unlimited 2>/dev/null || true

status=0
pids=""
for t in $which; do
    mkdir -p "$work/$t" "fuzz/corpus/$t"
    seeds=""
    [ -d "$work/seed/$t" ] && seeds="$work/seed/$t"
    if [ $merge = 1 ]; then
        # Into a fresh folder, so only inputs that add coverage stay; findings are kept by name.
        rm -rf "$work/merged/$t" && mkdir -p "$work/merged/$t"
        run "$t" -merge=1 -rss_limit_mb=4096 "$work/merged/$t" "fuzz/corpus/$t" "$work/$t" $seeds \
            >"$work/logs/$t-merge.log" 2>&1 &
    else
        run "$t" "$work/$t" "fuzz/corpus/$t" $seeds -max_total_time="$seconds" -timeout=30 \
            -rss_limit_mb=3072 -malloc_limit_mb=1024 -max_len=8192 -print_final_stats=1 \
            -artifact_prefix="$work/artifacts/$t-" >"$work/logs/$t.log" 2>&1 &
    fi
    pids="$pids $!:$t"
done
for entry in $pids; do
    pid=${entry%%:*}
    t=${entry#*:}
    if ! wait "$pid"; then
        status=1
        log="$work/logs/$t.log"
        [ $merge = 1 ] && log="$work/logs/$t-merge.log"
        echo "$t: FINDING or failure, see $log and $work/artifacts/"
        tail -n 40 "$log"
    elif [ $merge = 1 ]; then
        cp fuzz/corpus/$t/finding-* "$work/merged/$t/" 2>/dev/null
        rm -rf "fuzz/corpus/$t" && mv "$work/merged/$t" "fuzz/corpus/$t"
        echo "$t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sk "fuzz/corpus/$t" | cut -f1) KiB saved"
    else
        echo "$t: clean; $(grep -E '^(stat::number_of_executed_units|#[0-9]+.*DONE)' "$work/logs/$t.log" | tr '\n' ' ')"
    fi
done
exit $status
