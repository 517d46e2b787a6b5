#!/usr/bin/env bash
# Benchmark: what the output formats cost. One private INN instance on
# 127.0.0.1 holds a group of 2000 articles (20 body lines each); gathrix
# fetches it from the first article into a text file (the default), an
# mbox file (-fmbox) and a Maildir (-fmaildir: each article written in
# tmp/, synced and renamed into new/), RUNS times each (default 5), the
# three interleaved, each run into a fresh directory. Articles per second
# are whole-process figures (articles / wall time from start to exit);
# peak resident memory is GNU time's maximum RSS. The outputs go on each
# file system of OUTPUTS in turn (default /tmp and /dev/shm: a disk and
# memory); beside each, the time Python takes to create COUNT empty files
# there, the floor of any one-file-per-article format on it.
#
# Writes the table to bench/formats-results.md and prints it. Not part of
# the tests; as root on Debian it installs what it needs.
#
#   bash bench/formats.sh        RUNS=3 COUNT=500 OUTPUTS=/tmp bash bench/formats.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${RUNS:-5}
COUNT=${COUNT:-2000}
BODY_LINES=20
RESULTS=$ROOT/bench/formats-results.md
OUTPUTS=${OUTPUTS:-"/tmp /dev/shm"}

PACKAGES="cmake g++ make libssl-dev zlib1g-dev python3 time"
BUILD=$ROOT/build-bench
# shellcheck source=scripts/inn.sh
. scripts/inn.sh
# shellcheck source=bench/clients.sh
. bench/clients.sh
inn_session formats-bench "$BUILD" gathrix
GATHRIX=$BUILD/bin/gathrix

echo "== filling the group" >&2
bash scripts/inn.sh fill "$SERVER" bench.formats "$COUNT" "$BODY_LINES"

RAW=$WORK/raw.tsv
FLOOR=$WORK/floor.tsv
: >"$RAW"
: >"$FLOOR"

# How many articles a run in OUT left in its output of FORMAT.
articles_in() {
    local format=$1 out=$2
    case $format in
        text) grep -c $'^\\*\\{42\\}\r$' "$out/out" || true ;;
        mbox) grep -c '^From ' "$out/out" || true ;;
        maildir) find "$out/out/new" -type f | wc -l ;;
    esac
}

# One timed run of FORMAT (run RUN) in a directory under DIR on WHERE:
# appends "where format microseconds rss_kb articles" to RAW.
measure() {
    local format=$1 run=$2 where=$3 out=$4/out-$1
    rm -rf "$out"
    mkdir -p "$out"
    echo "bench.formats out 0" >"$out/gathrix.cfg"
    timed_run "$out" "$GATHRIX" -s127.0.0.1 "-p$PORT" -cgathrix.cfg -tgathrix.tmp "-f$format"
    if [ "$STATUS" -ne 0 ]; then
        echo "gathrix -f$format failed (status $STATUS):" >&2
        tail -n 5 "$out/stdout" "$out/stderr" >&2
        exit 1
    fi
    local n
    n=$(articles_in "$format" "$out")
    printf '%s\t%s\t%s\t%s\t%s\n' "$where" "$format" "$US" "$RSS" "$n" >>"$RAW"
    printf '  %-9s %-7s run %d: %6s articles in %d ms\n' "$where" "$format" "$run" "$n" \
        $((US / 1000)) >&2
}

# Appends "where file_system milliseconds" to FLOOR: COUNT empty files
# created in a new directory under DIR.
floor() {
    python3 - "$1" "$COUNT" "$2" >>"$FLOOR" <<'PY'
import os, subprocess, sys, time
d = os.path.join(sys.argv[1], "floor")
os.mkdir(d)
t = time.time()
for i in range(int(sys.argv[2])):
    os.close(os.open(os.path.join(d, str(i)), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
ms = (time.time() - t) * 1000
fs = subprocess.run(["stat", "-f", "-c", "%T", d], capture_output=True, text=True).stdout.strip()
print("%s\t%s\t%d" % (sys.argv[3], fs, ms))
PY
}

for where in $OUTPUTS; do
    dir=$(mktemp -d "$where/gathrix-formats.XXXXXX")
    echo "== output in $where: $RUNS runs of each" >&2
    for run in $(seq "$RUNS"); do
        for format in text mbox maildir; do
            measure "$format" "$run" "$where" "$dir"
        done
    done
    floor "$dir" "$where"
    rm -rf "$dir"
done

python3 - "$RAW" "$RESULTS" "$RUNS" "$COUNT" "$FLOOR" <<'PY'
import statistics, subprocess, sys
raw, results, runs, count, floor = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
data, places = {}, []
for line in open(raw):
    where, fmt, us, rss_kb, n = line.split("\t")
    if where not in places:
        places.append(where)
    data.setdefault((where, fmt), []).append((int(us) / 1e6, int(rss_kb), int(n)))
floors = {w: (fs, ms) for w, fs, ms in (l.rstrip("\n").split("\t") for l in open(floor))}
rate = {k: statistics.median(n / s for s, _, n in v) for k, v in data.items()}
rss = {k: max(r for _, r, _ in v) for k, v in data.items()}
goals = {"text": None, "mbox": 0.9, "maildir": 0.5}
out = ["| output on | gathrix | %d articles: art/s | ÷ text | goal | peak RSS (KB) |" % count,
       "| --- | --- | ---: | ---: | ---: | ---: |"]
verdicts = []
for where in places:
    fs = floors[where][0]
    for f, label in (("text", "-ftext (default)"), ("mbox", "-fmbox"), ("maildir", "-fmaildir")):
        ratio = rate[where, f] / rate[where, "text"]
        goal = goals[f]
        out.append("| %s (%s) | %s | %.0f | %.2f | %s | %d |" % (
            where, fs, label, rate[where, f], ratio, "≥ %.1f" % goal if goal else "",
            rss[where, f]))
        if goal:
            verdicts.append("%s on %s %s (%.2f)" % (label, where,
                                                    "met" if ratio >= goal else "missed", ratio))
out.append("")
out.append("Goals: " + "; ".join(verdicts) + ".")
out.append("")
out.append("Creating %d empty files (Python, an open and a close each): " % count
           + "; ".join("%s %s ms" % (w, floors[w][1]) for w in places) + ".")
odd = ["%s %s wrote %s" % (k[0], k[1], sorted({n for _, _, n in v})) for k, v in data.items()
       if {n for _, _, n in v} != {count}]
if odd:
    out.append("")
    out.append("Note: " + "; ".join(odd) + " of %d." % count)
inn = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "inn2"], capture_output=True,
                     text=True).stdout
cpus = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
out.append("")
out.append("Medians of %d runs; INN %s on 127.0.0.1, %s CPUs; %d body lines an article."
           % (runs, inn, cpus, 20))
text = "\n".join(out) + "\n"
open(results, "w").write(text)
print(text)
PY
