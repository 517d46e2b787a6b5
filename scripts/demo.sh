#!/usr/bin/env bash
# gathrix at work, in one command: installs what is missing (Debian, as
# root), builds gathrix, starts a private news server (INN) on 127.0.0.1 with
# a few sample groups, writes a configuration file, runs gathrix against it,
# shows what it fetched, posts a few more articles, runs it again, and stops
# the server. Nothing outside build-demo/ and two directories under /tmp is
# written, and both of those are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

step() { printf '\n=== %s\n' "$*"; }

step "Building gathrix and starting a private news server on 127.0.0.1"
PACKAGES="cmake g++ make libssl-dev zlib1g-dev python3"
# shellcheck source=scripts/inn.sh
. scripts/inn.sh
inn_session demo "$ROOT/build-demo" gathrix
GATHRIX=$ROOT/build-demo/bin/gathrix
echo "$GATHRIX"
echo "INN listens on 127.0.0.1:$PORT (state in $SERVER)"
bash scripts/inn.sh fill "$SERVER" demo.announce 5 6
bash scripts/inn.sh fill "$SERVER" demo.chat 120 12
bash scripts/inn.sh newgroup "$SERVER" demo.quiet
echo "groups: demo.announce (5 articles), demo.chat (120 articles), demo.quiet (empty)"

cd "$WORK"
cat >gathrix.cfg <<'EOF'
demo.announce announce.txt 0
demo.chat chat.txt 0
demo.quiet quiet.txt 0
demo.nowhere nowhere.txt 0
EOF
step "Configuration file $WORK/gathrix.cfg (group, output file, last article read)"
cat gathrix.cfg

# Shows the output files with their article counts (one separator line
# after each article).
show_files() {
    local f
    for f in *.txt; do
        [ -e "$f" ] || continue
        printf '%-14s %8d bytes %5d articles\n' "$f" "$(stat -c %s "$f")" \
            "$(grep -c $'^\\*\\{42\\}\r$' "$f" || true)"
    done
}

# Runs gathrix over the configuration file. Its console counter rewrites one
# line with CR; only the last count is shown.
run_gathrix() {
    local status=0
    "$GATHRIX" -s127.0.0.1 "-p$PORT" -cgathrix.cfg -tgathrix.tmp >console.out || status=$?
    tr -d '\r' <console.out | sed -E 's/(Messages: [0-9]+)*(Messages: [0-9]+)/\2/'
    rm -f console.out
    echo "(exit status $status)"
}

step "Running: gathrix -s127.0.0.1 -p$PORT -cgathrix.cfg -tgathrix.tmp"
# The console counter rewrites its line with CR; show each line once.
run_gathrix

step "What it fetched"
show_files
echo "(quiet.txt is gone: the group had nothing new; nowhere.txt is empty: the server has no such group)"

step "The first article of announce.txt (lines cut at 100 characters here)"
sed -n '1,/^\*\{42\}\r$/p' announce.txt | tr -d '\r' | cut -c1-100

step "The rewritten configuration file (the last article read of each group)"
cat gathrix.cfg | tr -d '\r'

step "Posting 3 more articles to demo.chat, then running gathrix again"
bash "$ROOT/scripts/inn.sh" fill "$SERVER" demo.chat 3 4
run_gathrix
show_files
echo "(chat.txt now holds the last article of the first run again, by design, and the 3 new ones;"
echo " announce.txt is gone: nothing new since the first run, and Append mode, -a, is off)"
step "The configuration file after the second run"
tr -d '\r' <gathrix.cfg

step "Stopping the server"
cd "$ROOT"
inn_session_end
trap - EXIT
echo "done"
