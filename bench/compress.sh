#!/usr/bin/env bash
# Compression benchmark: gathrix -w64 with and without -z next to the
# pipelined limit, over a 4 Mbit/s path with a 50 ms round trip (a home
# line) and on loopback, fetching a group of articles of real prose (the
# texts in /usr/share/common-licenses, each article the next lines of them;
# a repeated line would compress without limit). The latency benchmark
# (bench/latency.sh) does the work; the table, with the bytes on the wire
# and how far the articles shrank, goes to bench/compress.md.
#
# As root on Debian, not part of the tests; a few minutes.
#
#   bash bench/compress.sh      RUNS=1 bash bench/compress.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export RUNS=${RUNS:-3}
export RTTS=${RTTS:-"0 50"}
export RATE_KBIT=${RATE_KBIT:-4000}
export ARTICLES=${ARTICLES:-1000}
export BODY_LINES=${BODY_LINES:-30}
export PROSE=${PROSE:-/usr/share/common-licenses}
export CLIENTS=${CLIENTS:-"gathrix-w64 gathrix-w64-z limit"}
export RESULTS=${RESULTS:-$PWD/bench/compress.md}
export TABLES=compression
exec bash bench/latency.sh
