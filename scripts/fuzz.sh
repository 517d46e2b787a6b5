#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and gives each a
# bounded run, starting from its committed seed corpus in fuzz/corpus/.
# Fails on a crash, sanitizer report or failed check; the input that did
# it is left in build-fuzz/artifacts/. The targets run side by side, as
# many at once as there are CPUs (or FUZZ_JOBS), each for its full time.
#
#   bash scripts/fuzz.sh                 every target, 60 s each
#   FUZZ_SECONDS=300 bash scripts/fuzz.sh text_read
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(text_read nntp_framing deflate_framing config_rewrite server_replies command_line)
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGATHRIX_FUZZ=ON -DGATHRIX_TESTS=OFF
cmake --build build-fuzz --target fuzz_targets -j "$(nproc 2>/dev/null || echo 2)"

# The targets work on files; a memory file system makes them much faster.
work=build-fuzz/work
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    tmp=$(mktemp -d /dev/shm/gathrix-fuzz.XXXXXX)
else
    mkdir -p "$work"
    tmp=$(mktemp -d "$PWD/$work/tmp.XXXXXX")
fi
trap 'rm -rf "$tmp"' EXIT

mkdir -p build-fuzz/artifacts
# One target's bounded run; prints its summary (or the end of its log) in
# one piece when it is done, and fails when the target found something.
fuzz_one() {
    local t=$1 log="build-fuzz/$1.log"
    # New inputs go to a scratch corpus; the committed seeds stay as they are.
    mkdir -p "$work/$t"
    if ! TMPDIR="$tmp" \
        ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "build-fuzz/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="build-fuzz/artifacts/$t-" \
            "$work/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
        printf '%s\nfuzzing %s FAILED (whole log: %s)\n' "$(tail -n 200 "$log")" "$t" "$log"
        return 1
    fi
    printf '== %s done\n%s\n' "$t" \
        "$(grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true)"
}

jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
failed=0
running=0
for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    echo "== fuzzing $t for ${seconds}s"
    fuzz_one "$t" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
# The targets run the program as root with its file layer confined to
# their own directory; a system file they touched is a fault of theirs.
if [ ! -c /dev/null ]; then
    echo "fuzzing FAILED: /dev/null is no longer the null device"
    exit 1
fi
if [ "$failed" -ne 0 ]; then
    echo "fuzzing FAILED"
    exit 1
fi
echo "fuzzing: all targets clean"
