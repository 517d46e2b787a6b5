# What the benchmarks know about the clients they time: the files a run
# needs, its command line, and how many articles it left behind. Sourced by
# bench/run.sh, bench/latency.sh and bench/tls.sh, which set HOST and PORT (the server)
# and the programs GATHRIX, YARDSTICK and LIMIT (with LIMIT_WINDOW).

# Prepares OUT for one run of TOOL on GROUP (not timed).
prepare() {
    local tool=$1 group=$2 out=$3
    rm -rf "$out"
    mkdir -p "$out"
    case $tool in
        gathrix*) echo "$group out.txt 0" >"$out/gathrix.cfg" ;;
        suck)
            mkdir -p "$out/data" "$out/msgs" "$out/tmp"
            echo "$group 0" >"$out/data/sucknewsrc"
            ;;
        slrnpull) printf 'default 0 0 0\n%s\n' "$group" >"$out/slrnpull.conf" ;;
    esac
}

# Sets CMD to TOOL's command line for one run on GROUP in the directory
# prepare made; gathrix-wN is gathrix with option -wN, gathrix-wN-z with
# options -wN and -z.
command_for() {
    local tool=$1 group=$2
    case $tool in
        gathrix) CMD=("$GATHRIX" "-s$HOST" "-p$PORT" -cgathrix.cfg -tgathrix.tmp) ;;
        gathrix-w*)
            local option options=${tool#gathrix-}
            CMD=("$GATHRIX" "-s$HOST" "-p$PORT" -cgathrix.cfg -tgathrix.tmp)
            for option in ${options//-/ }; do
                CMD+=("-$option")
            done
            ;;
        yardstick) CMD=("$YARDSTICK" "$HOST" "$PORT" "$group") ;;
        yardstick-split) CMD=("$YARDSTICK" "$HOST" "$PORT" "$group" split recv=1023) ;;
        suck) CMD=(suck "$HOST" -N "$PORT" -m -H -dd data -dm msgs -dt tmp -q) ;;
        slrnpull) CMD=(slrnpull -d . -h "$HOST:$PORT" --no-post) ;;
        limit) CMD=("$LIMIT" "$HOST" "$PORT" "$group" "$LIMIT_WINDOW") ;;
    esac
}

# How many articles the run of TOOL fetched, from what it left in OUT.
fetched() {
    local tool=$1 out=$2
    case $tool in
        gathrix*) grep -c $'^\\*\\{42\\}\r$' "$out/out.txt" || true ;;
        yardstick* | limit) awk '{print $2}' "$out/stdout" ;;
        suck) find "$out/msgs" -type f | wc -l ;;
        slrnpull) find "$out/news" -type f -name '[0-9]*' | wc -l ;;
    esac
}

# Runs the command after OUT in OUT under GNU time, its output in OUT/stdout
# and OUT/stderr; the array RUN_IN, when set, goes in front of GNU time (a
# namespace to enter, say). Sets US to the wall time in microseconds, RSS to
# the client's peak resident size in KB, and STATUS to its exit status.
timed_run() {
    local out=$1 t0 t1
    shift
    STATUS=0
    t0=$EPOCHREALTIME
    (cd "$out" && exec "${RUN_IN[@]}" /usr/bin/time -f %M -o "$out.rss" "$@" \
        >stdout 2>stderr) || STATUS=$?
    t1=$EPOCHREALTIME
    US=$(( ${t1/./} - ${t0/./} ))
    RSS=$(tail -1 "$out.rss")
}
