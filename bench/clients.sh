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

# Prepares OUT for one run of TOOL on many groups (not timed): LIST is a
# file of lines "GROUP FIRST LAST", FIRST the first new article. Each client
# starts where a reader who had read up to FIRST-1 stands: gathrix's and
# suck's stored number is FIRST-1 (gathrix asks for that article again, as
# every run does); slrnpull starts from LIST.slrnpull, the directory of a
# run of its own that fetched the group up to FIRST-1.
prepare_set() {
    local tool=$1 list=$2 out=$3
    rm -rf "$out"
    mkdir -p "$out"
    case $tool in
        gathrix*) awk '{ print $1, NR ".txt", $2 - 1 }' "$list" >"$out/gathrix.cfg" ;;
        suck)
            mkdir -p "$out/data" "$out/msgs" "$out/tmp"
            awk '{ print $1, $2 - 1 }' "$list" >"$out/data/sucknewsrc"
            ;;
        slrnpull) cp -a "$list.slrnpull/." "$out/" ;;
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

# How many new articles the run of TOOL that prepare_set made ready for
# LIST fetched into OUT. gathrix's count leaves out the stored article it
# asks for again in each group, and is -1 when a group's stored number is
# not its LAST after the run.
fetched_set() {
    local tool=$1 list=$2 out=$3
    case $tool in
        gathrix*)
            if tr -d '\r' <"$out/gathrix.cfg" | awk 'NR == FNR { last[FNR] = $3; next }
                    $3 != last[FNR] { bad = 1 } END { exit bad }' "$list" -; then
                echo $(($(cat "$out"/*.txt | grep -c $'^\\*\\{42\\}\r$' || true) \
                        - $(wc -l <"$list")))
            else
                echo -1
            fi
            ;;
        slrnpull)
            echo $(($(fetched slrnpull "$out") \
                    - $(find "$list.slrnpull/news" -type f -name '[0-9]*' | wc -l)))
            ;;
        *) fetched "$tool" "$out" ;;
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
