#!/usr/bin/env bash
# Benchmark: what TLS costs gathrix. One private INN instance on 127.0.0.1
# requires a login and serves implicit TLS on a second port (inn.sh secure);
# gathrix fetches a group of 2000 articles (20 body lines each) from the
# first article, logged in, once in plain text and once over nntps://
# (certificate verified against the instance's private CA), RUNS times each
# (default 5), the two interleaved. Articles per second are whole-process
# figures (articles / wall time from start to exit); peak resident memory
# is GNU time's maximum RSS.
#
# Writes the table to bench/tls-results.md and prints it. Not part of the
# tests; as root on Debian it installs what it needs.
#
#   bash bench/tls.sh        RUNS=3 COUNT=500 bash bench/tls.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${RUNS:-5}
COUNT=${COUNT:-2000}
BODY_LINES=20
RESULTS=$ROOT/bench/tls-results.md

PACKAGES="cmake g++ make libssl-dev zlib1g-dev openssl python3 time"
BUILD=$ROOT/build-bench
# shellcheck source=scripts/inn.sh
. scripts/inn.sh
# shellcheck source=bench/clients.sh
. bench/clients.sh
inn_session tls-bench "$BUILD" gathrix
GATHRIX=$BUILD/bin/gathrix

echo "== a login and TLS on the server, filling the group" >&2
bash scripts/inn.sh fill "$SERVER" bench.tls "$COUNT" "$BODY_LINES"
PASSWORD=bench-$$-$RANDOM
TLS_PORT=$(echo "$PASSWORD" | bash scripts/inn.sh secure "$SERVER" bench)
printf 'machine 127.0.0.1 login bench password %s\nmachine localhost login bench password %s\n' \
    "$PASSWORD" "$PASSWORD" >"$WORK/netrc"
chmod 600 "$WORK/netrc"
export NETRC=$WORK/netrc SSL_CERT_FILE=$SERVER/tls/ca.pem

RAW=$WORK/raw.tsv
: >"$RAW"

# One timed run: appends "mode microseconds rss_kb articles" to RAW.
measure() {
    local mode=$1 out=$WORK/out-$1 server port
    rm -rf "$out"
    mkdir -p "$out"
    echo "bench.tls out.txt 0" >"$out/gathrix.cfg"
    case $mode in
        plain) server=127.0.0.1 port=$PORT ;;
        tls) server=nntps://localhost port=$TLS_PORT ;;
    esac
    timed_run "$out" "$GATHRIX" "-s$server" "-p$port" -cgathrix.cfg -tgathrix.tmp
    if [ "$STATUS" -ne 0 ]; then
        echo "gathrix ($mode) failed (status $STATUS):" >&2
        tail -n 5 "$out/stdout" "$out/stderr" >&2
        exit 1
    fi
    local n
    n=$(fetched gathrix "$out")
    printf '%s\t%s\t%s\t%s\n' "$mode" "$US" "$RSS" "$n" >>"$RAW"
    printf '  %-5s run %d: %6s articles in %d ms\n' "$mode" "$2" "$n" $((US / 1000)) >&2
}

echo "== $RUNS runs of each" >&2
for run in $(seq "$RUNS"); do
    measure plain "$run"
    measure tls "$run"
done

python3 - "$RAW" "$RESULTS" "$RUNS" "$COUNT" <<'EOF'
import statistics, subprocess, sys
raw, results, runs, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = {}
for line in open(raw):
    mode, us, rss_kb, n = line.split("\t")
    data.setdefault(mode, []).append((int(us) / 1e6, int(rss_kb), int(n)))
rate = {m: statistics.median(n / s for s, _, n in v) for m, v in data.items()}
rss = {m: max(r for _, r, _ in v) for m, v in data.items()}
ratio = rate["tls"] / rate["plain"]
out = ["| gathrix, logged in | %d articles: art/s | ÷ plain | peak RSS (KB) |" % count,
       "| --- | ---: | ---: | ---: |"]
for m, label in (("plain", "plain text"), ("tls", "nntps://, verified")):
    out.append("| %s | %.0f | %.2f | %d |" % (label, rate[m], rate[m] / rate["plain"], rss[m]))
out.append("")
out.append("Targets: TLS ≥ 0.7 × plain: %s (%.2f); peak RSS under 8 MB: %s (%d KB)." % (
    "met" if ratio >= 0.7 else "missed", ratio,
    "met" if max(rss.values()) < 8192 else "missed", max(rss.values())))
odd = ["%s fetched %s" % (m, sorted({n for _, _, n in v})) for m, v in data.items()
       if {n for _, _, n in v} != {count}]
if odd:
    out.append("")
    out.append("Note: " + "; ".join(odd) + " of %d." % count)
inn = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "inn2"], capture_output=True, text=True).stdout
ssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
cpus = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
out.append("")
out.append("Medians of %d runs; INN %s on 127.0.0.1, %s, %s CPUs; %d body lines an article." % (
    runs, inn, ssl, cpus, 20))
text = "\n".join(out) + "\n"
open(results, "w").write(text)
print(text)
EOF
