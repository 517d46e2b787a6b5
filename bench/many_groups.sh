#!/usr/bin/env bash
# Many groups on loopback: what a group costs rather than its articles. A
# private INN (scripts/inn.sh) holds GROUP_COUNT (2000) groups, each with one
# article a reader has read; two tables of median wall times of the whole
# process over RUNS (5) runs, clients CLIENTS, interleaved:
#
#   none: nothing new in any group (each client starts at the group's last);
#   one:  one new article in each group (posted after the first table).
#
# The limit (bench/limit.cpp, list mode) sends GROUP and ARTICLE for each
# new number only, all through its window of 100, never waiting for a reply:
# the most any client could do. gathrix runs in overwrite mode, its
# configuration one line a group with a file each (bench/clients.sh),
# writing to WORK on the disk. Every run is checked: each group's number
# stored is its last, and the files hold the new articles (none: no file).
# A client gathrix-w64-fmbox (in CLIENTS) writes mbox, whose stored article
# a window asks for by STAT.
#
# GATHRIX_PROGRAM times another build of gathrix (an earlier commit's, say)
# as the client gathrix-before, next to this tree's. Results go to RESULTS
# (bench/many_groups.md) and are printed. Not part of the tests; as root on
# Debian with INN (scripts/inn.sh install). About two minutes to make the
# groups, then seconds a run.
#
#   bash bench/many_groups.sh      GROUP_COUNT=5000 RUNS=3 bash bench/many_groups.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
GROUP_COUNT=${GROUP_COUNT:-2000}
RUNS=${RUNS:-5}
CLIENTS=${CLIENTS:-"gathrix-w1 gathrix-w64 limit"}
RESULTS=${RESULTS:-$ROOT/bench/many_groups.md}
LIMIT_WINDOW=100
[ -n "${GATHRIX_PROGRAM:-}" ] && CLIENTS="$CLIENTS gathrix-before"

PACKAGES="cmake g++ make libssl-dev zlib1g-dev python3 time"
BUILD=$ROOT/build-bench
# shellcheck source=scripts/inn.sh
. scripts/inn.sh
inn_session many "$BUILD" gathrix limit
GATHRIX=$BUILD/bin/gathrix
LIMIT=$BUILD/bin/limit
HOST=127.0.0.1
declare -a RUN_IN=()
# shellcheck source=bench/clients.sh
. bench/clients.sh

# Posts one article to each group named in the file NAMES, numbered N.
post_one() {
    python3 - "$SERVER/run/nntpin" "$1" "$2" <<'PY'
import sys
sys.path.insert(0, "scripts")
import inn_feed
socket_path, names, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
inn_feed.feed(socket_path, [inn_feed.make_article(g, n, 10) for g in open(names).read().split()])
PY
}

NAMES=$WORK/names
echo "== making $GROUP_COUNT groups" >&2
for i in $(seq "$GROUP_COUNT"); do echo "bench.many.g$i"; done >"$NAMES"
while read -r g; do
    bash scripts/inn.sh newgroup "$SERVER" "$g"
done <"$NAMES"
post_one "$NAMES" 1

# Checks the run of TOOL in OUT on LIST: every number stored is the group's
# last, and the new articles are in the files (gathrix writes the stored
# one again, but for -fmbox). Prints what is wrong, if anything.
check_run() {
    local tool=$1 list=$2 new=$3 out=$4 got pattern want
    case $tool in
        gathrix*-fmbox*)
            # mbox does not write the stored article again.
            pattern='^From ' want=$GROUP_COUNT ;;
        gathrix*)
            pattern=$'^\\*\\{42\\}\r$' want=$((2 * GROUP_COUNT)) ;;
        limit)
            got=$(awk '{print $2}' "$out/stdout")
            [ "$got" -eq "$GROUP_COUNT" ] || [ "$new" -eq 0 ] || echo "$got articles"
            return ;;
    esac
    got=$(tr -d '\r' <"$out/gathrix.cfg" | awk 'NR == FNR { last[FNR] = $3; next }
          $3 != last[FNR] { bad++ } END { print bad + 0 }' "$list" -)
    [ "$got" -eq 0 ] || echo "$got numbers not at the last"
    got=$(find "$out" -name '*.txt' | wc -l)
    if [ "$new" -eq 0 ]; then
        [ "$got" -eq 0 ] || echo "$got files left"
    else
        got=$(cat "$out"/*.txt | grep -c "$pattern" || true)
        [ "$got" -eq "$want" ] || echo "$got articles, not $want"
    fi
}

# Times each client RUNS times on LIST (interleaved); one row each to TABLE.
measure() {
    local name=$1 list=$2 new=$3 table=$4 run tool out wrong
    for run in $(seq "$RUNS"); do
        for tool in $CLIENTS; do
            out=$WORK/$name-$tool
            prepare_set "${tool/before/w64}" "$list" "$out"
            case $tool in
                gathrix-before) CMD=("$GATHRIX_PROGRAM" "-s$HOST" "-p$PORT" -cgathrix.cfg -tgathrix.tmp -w64) ;;
                limit) CMD=("$LIMIT" "$HOST" "$PORT" "@$list" "$LIMIT_WINDOW") ;;
                *) command_for "$tool" "" ;;
            esac
            sync
            timed_run "$out" "${CMD[@]}"
            wrong=$(check_run "$tool" "$list" "$new" "$out")
            [ "$STATUS" -eq 0 ] && [ -z "$wrong" ] || die "$tool on $name: status $STATUS $wrong"
            echo "$tool $US" >>"$WORK/$name.raw"
        done
    done
    {
        echo "| client | median wall time (s) | per group (us) |"
        echo "|---|---|---|"
        for tool in $CLIENTS; do
            awk -v t="$tool" -v g="$GROUP_COUNT" '$1 == t { print $2 }' "$WORK/$name.raw" | sort -n |
                awk -v t="$tool" -v g="$GROUP_COUNT" '{ v[NR] = $1 }
                    END { m = v[int((NR + 1) / 2)]; printf "| %s | %.3f | %.0f |\n", t, m / 1e6, m / g }'
        done
    } >"$table"
}

LIST_NONE=$WORK/list-none LIST_ONE=$WORK/list-one
awk '{ print $1, 2, 1 }' "$NAMES" >"$LIST_NONE"
awk '{ print $1, 2, 2 }' "$NAMES" >"$LIST_ONE"
echo "== nothing new in $GROUP_COUNT groups" >&2
measure none "$LIST_NONE" 0 "$WORK/none.md"
post_one "$NAMES" 2
echo "== one new article in each of $GROUP_COUNT groups" >&2
measure one "$LIST_ONE" 1 "$WORK/one.md"
{
    echo "# Many groups on loopback ($GROUP_COUNT groups, median of $RUNS runs)"
    echo
    echo "$(uname -sr), $(nproc) cores; $(df -T "$WORK" | awk 'NR == 2 { print $2 }') under $WORK."
    echo
    echo "## Nothing new in any group"
    echo
    cat "$WORK/none.md"
    echo
    echo "## One new article in each group"
    echo
    cat "$WORK/one.md"
} >"$RESULTS"
cat "$RESULTS"
