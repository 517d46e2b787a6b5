#!/usr/bin/env bash
# Benchmark: what gathrix's fsyncs cost a nightly run. One private INN
# instance on 127.0.0.1 holds GROUP_COUNT groups (default 300) of ARTICLES
# articles each (default 2, 20 body lines). gathrix fetches them all, RUNS
# times (default 5), each time from a fresh configuration file in a
# directory on the disk that holds /tmp, once as built (each output file,
# the temporary file, the new configuration file and its directory synced)
# and once with bench/nosync.cpp preloaded, which turns every fsync into a
# no-op; the runs interleaved. Prints the median wall time of each and the
# difference per run and per group, and writes them to
# bench/sync_results.md. Not part of the tests; as root on Debian it
# installs what it needs (INN).
#
#   bash bench/sync_cost.sh        GROUP_COUNT=50 RUNS=3 bash bench/sync_cost.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
GROUPS_N=${GROUP_COUNT:-300}
ARTICLES=${ARTICLES:-2}
RUNS=${RUNS:-5}
RESULTS=$ROOT/bench/sync_results.md

PACKAGES="cmake g++ make python3"
BUILD=$ROOT/build-bench
# shellcheck source=scripts/inn.sh
. scripts/inn.sh
inn_session synccost "$BUILD" gathrix
GATHRIX=$BUILD/bin/gathrix
NOSYNC=$WORK/nosync.so
g++ -O2 -shared -fPIC -Wall -Wextra -Werror bench/nosync.cpp -o "$NOSYNC"

echo "== filling $GROUPS_N groups of $ARTICLES articles" >&2
for i in $(seq 1 "$GROUPS_N"); do
    bash scripts/inn.sh fill "$SERVER" "sync.g$i" "$ARTICLES" 20 >/dev/null
done

# One run in a fresh directory; prints its wall time in seconds.
one_run() {
    local variant=$1 dir=$WORK/run
    rm -rf "$dir"
    mkdir -p "$dir/out"
    for i in $(seq 1 "$GROUPS_N"); do
        echo "sync.g$i out/g$i.txt 0"
    done >"$dir/gathrix.cfg"
    sync
    local start end
    start=$(date +%s.%N)
    if [ "$variant" = synced ]; then
        (cd "$dir" && "$GATHRIX" -s127.0.0.1 "-p$PORT" -cgathrix.cfg -tgathrix.tmp >/dev/null)
    else
        (cd "$dir" && LD_PRELOAD=$NOSYNC "$GATHRIX" -s127.0.0.1 "-p$PORT" -cgathrix.cfg \
            -tgathrix.tmp >/dev/null)
    fi
    end=$(date +%s.%N)
    local stored
    stored=$(grep -c " $ARTICLES"$'\r$' "$dir/gathrix.cfg" || true)
    [ "$stored" -eq "$GROUPS_N" ] || die "a $variant run stored $stored of $GROUPS_N groups"
    awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f\n", b - a}'
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$WORK/synced"
: >"$WORK/nosync"
for r in $(seq 1 "$RUNS"); do
    echo "== run $r of $RUNS" >&2
    one_run synced >>"$WORK/synced"
    one_run nosync >>"$WORK/nosync"
done
synced=$(median <"$WORK/synced")
nosync=$(median <"$WORK/nosync")
fs=$(df -T "$WORK" | awk 'NR==2 {print $2}')
awk -v s="$synced" -v n="$nosync" -v g="$GROUPS_N" -v fs="$fs" -v a="$ARTICLES" 'BEGIN {
    printf "| %d groups × %d articles, %s | median wall time (s) |\n", g, a, fs
    print "| --- | ---: |"
    printf "| as built (fsyncs) | %.3f |\n", s
    printf "| fsync made a no-op | %.3f |\n", n
    printf "| cost per run | %.3f |\n", s - n
    printf "| cost per group (ms) | %.2f |\n", (s - n) * 1000 / g
}' | tee "$RESULTS"
