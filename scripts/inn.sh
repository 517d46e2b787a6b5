#!/usr/bin/env bash
# Private INN 2 news servers on loopback, for the system tests, the demo and
# the benchmark. The system's own news service is never started or used: each
# instance keeps its whole state under one directory and listens on a free
# port of 127.0.0.1 only.
#
#   inn.sh install                       install inn2 when it is missing (root)
#   inn.sh start DIR                     start an instance under DIR; prints its port
#   inn.sh port DIR                      print the port of the instance under DIR
#   inn.sh fill DIR GROUP COUNT [LINES [PROSE]]
#                                        create GROUP, post COUNT articles of LINES body lines
#                                        (with PROSE, a text file or directory: its lines,
#                                        each article the next LINES of them)
#   inn.sh newgroup DIR GROUP            create GROUP (empty)
#   inn.sh secure DIR USER [encrypted]   require a login (USER; the password is
#                                        read from stdin) and serve implicit TLS
#                                        on a second port, with a certificate for
#                                        localhost and 127.0.0.1 from a private CA
#                                        (DIR/tls/ca.pem); prints the TLS port.
#                                        "encrypted": logins over TLS only
#                                        (in plain text: 483)
#   inn.sh stop DIR                      stop the instance and its readers
#
# Sourced (". scripts/inn.sh"), it defines inn_session for the scripts that
# run gathrix against a private instance (the demo, the benchmark).
#
# DIR must be reachable by the user news (e.g. under /tmp). Every wait is
# bounded; a step that does not finish in time fails with a message.
#
# For start, INN_ADDRESS names another local IPv4 address to serve on (the
# benchmark's server network namespace; that address may read too), and
# INN_READERS a comma-separated list of further client addresses that may
# read.
set -euo pipefail

SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
NEWSBIN=/usr/lib/news/bin
ADDRESS=${INN_ADDRESS:-127.0.0.1}
POLICY=/usr/sbin/policy-rc.d

die() { echo "inn.sh: $*" >&2; exit 1; }

# True when inn2 is installed and configured.
inn_installed() {
    [ -x "$NEWSBIN/innd" ] &&
        [ "$(dpkg-query -W -f='${db:Status-Status}' inn2 2>/dev/null)" = installed ]
}

# Sets "domain: localdomain" in the system inn.conf. The package's
# configuration step refuses a machine whose name has no dot without it.
fix_system_domain() {
    local conf=/etc/news/inn.conf
    [ -f "$conf" ] || return 0
    if grep -Eq '^domain:[[:space:]]*[^[:space:]]' "$conf"; then
        return 0
    fi
    if grep -Eq '^#?[[:space:]]*domain:' "$conf"; then
        sed -i -E 's/^#?[[:space:]]*domain:.*/domain: localdomain/' "$conf"
    else
        echo 'domain: localdomain' >>"$conf"
    fi
}

remove_policy() {
    rm -f "$POLICY"
}

cmd_install() {
    if inn_installed; then
        return 0
    fi
    [ "$(id -u)" -eq 0 ] || die "inn2 is not installed; run 'bash scripts/inn.sh install' as root"

    # The package starts its service from its configuration step unless the
    # policy says no; nothing may take port 119 or run outside our control.
    if [ ! -e "$POLICY" ]; then
        printf '#!/bin/sh\n# Written by inn.sh for the duration of an install.\nexit 101\n' >"$POLICY"
        chmod 755 "$POLICY"
        trap remove_policy EXIT
    fi

    if ! apt-cache show inn2 >/dev/null 2>&1; then
        apt-get update
    fi
    export DEBIAN_FRONTEND=noninteractive
    # On a machine whose name has no dot the configuration step fails; the
    # domain fix below and a second configuration step mend that.
    apt-get install -y --no-install-recommends inn2 || true
    fix_system_domain
    dpkg --configure -a
    inn_installed || die "inn2 could not be installed"
    echo "inn.sh: inn2 installed"
}

# An absolute path for DIR.
abs_dir() {
    mkdir -p "$1"
    (cd "$1" && pwd)
}

# Prints a TCP port of ADDRESS that is free right now.
free_port() {
    python3 -c 'import socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
print(s.getsockname()[1])
s.close()' "$ADDRESS"
}

# Runs a command as the user news with the instance's configuration.
as_news() {
    local dir=$1
    shift
    runuser -u news -- env INNCONF="$dir/etc/inn.conf" "$@"
}

# Sets key: value in an inn.conf, replacing any line (commented or not)
# that sets the key.
conf_set() {
    local file=$1 key=$2 value=$3
    sed -i -E "/^#?[[:space:]]*$key:/d" "$file"
    printf '%s: %s\n' "$key" "$value" >>"$file"
}

# Writes the instance's files under DIR (a fresh or a stopped instance).
make_instance() {
    local dir=$1 port=$2
    rm -rf "$dir/etc"
    mkdir -p "$dir"/{etc,db,run,log,tmp,filter,http,spool/articles,spool/overview,spool/incoming,spool/outgoing,spool/archive,spool/innfeed}
    cp -a /etc/news/. "$dir/etc/"
    local conf=$dir/etc/inn.conf
    conf_set "$conf" port "$port"
    conf_set "$conf" bindaddress "$ADDRESS"
    conf_set "$conf" bindaddress6 none
    conf_set "$conf" server "$ADDRESS"
    conf_set "$conf" nnrpdpostport "$port"
    conf_set "$conf" domain localdomain
    conf_set "$conf" pathhost newsbench.test
    conf_set "$conf" organization newsbench
    conf_set "$conf" nnrpdloadlimit 0
    conf_set "$conf" nicekids 0
    conf_set "$conf" status 0
    conf_set "$conf" timer 0
    conf_set "$conf" doinnwatch false
    conf_set "$conf" pgpverify false
    # No article size limit: the benchmark holds an article of over 1 MB.
    conf_set "$conf" maxartsize 0
    conf_set "$conf" pathetc "$dir/etc"
    conf_set "$conf" pathdb "$dir/db"
    conf_set "$conf" pathrun "$dir/run"
    conf_set "$conf" pathlog "$dir/log"
    conf_set "$conf" pathtmp "$dir/tmp"
    conf_set "$conf" pathfilter "$dir/filter"
    conf_set "$conf" pathhttp "$dir/http"
    conf_set "$conf" pathspool "$dir/spool"
    conf_set "$conf" patharticles "$dir/spool/articles"
    conf_set "$conf" pathoverview "$dir/spool/overview"
    conf_set "$conf" pathincoming "$dir/spool/incoming"
    conf_set "$conf" pathoutgoing "$dir/spool/outgoing"
    conf_set "$conf" patharchive "$dir/spool/archive"

    # No feed peers: every connection to the port gets the reader at once.
    echo '# No peers: every connection gets the reader.' >"$dir/etc/incoming.conf"
    echo 'ME:*::' >"$dir/etc/newsfeeds"
    # The server's own address reads too (the readiness check comes from it).
    if [ "$ADDRESS" != 127.0.0.1 ] || [ -n "${INN_READERS:-}" ]; then
        cat >>"$dir/etc/readers.conf" <<EOF
auth "inn.sh-readers" {
    hosts: "$ADDRESS${INN_READERS:+, $INN_READERS}"
    default: "<inn.sh-readers>"
}
access "inn.sh-readers" {
    users: "<inn.sh-readers>"
    newsgroups: "*"
    access: RPA
}
EOF
    fi

    if [ ! -s "$dir/db/active" ]; then
        cat >"$dir/db/active" <<'EOF'
control 0000000000 0000000001 n
control.cancel 0000000000 0000000001 n
control.checkgroups 0000000000 0000000001 n
control.newgroup 0000000000 0000000001 n
control.rmgroup 0000000000 0000000001 n
junk 0000000000 0000000001 n
EOF
        : >"$dir/db/active.times"
        : >"$dir/db/newsgroups"
        : >"$dir/db/history"
    fi
    chown -R news:news "$dir"
    if [ ! -e "$dir/db/history.dir" ]; then
        as_news "$dir" "$NEWSBIN/makedbz" -i -o -s 50000 >/dev/null ||
            die "makedbz failed for $dir/db/history"
    fi
}

# Reads the first line the server at ADDRESS:PORT sends, within 2 s.
greeting() {
    timeout 2 bash -c 'exec 3<>"/dev/tcp/$2/$1" && head -n 1 <&3' _ "$1" "$ADDRESS" 2>/dev/null
}

cmd_start() {
    [ $# -eq 1 ] || die "usage: inn.sh start DIR"
    inn_installed || die "inn2 is not installed; run 'bash scripts/inn.sh install' as root"
    local dir
    dir=$(abs_dir "$1")
    chown news:news "$dir"
    runuser -u news -- test -w "$dir" ||
        die "$dir is not reachable by the user news (use a directory under /tmp)"
    if [ -s "$dir/run/innd.pid" ] && kill -0 "$(cat "$dir/run/innd.pid")" 2>/dev/null; then
        die "an instance already runs under $dir"
    fi

    local attempt port pid line deadline
    for attempt in 1 2 3; do
        port=$(free_port)
        make_instance "$dir" "$port"
        rm -f "$dir/run/innd.pid"
        as_news "$dir" "$NEWSBIN/innd" -c 0 >"$dir/log/innd.start" 2>&1 || true
        # innd detaches; wait up to 10 s for its pid file and its greeting.
        deadline=$((SECONDS + 10))
        while [ "$SECONDS" -lt "$deadline" ]; do
            if [ -s "$dir/run/innd.pid" ]; then
                pid=$(cat "$dir/run/innd.pid")
                kill -0 "$pid" 2>/dev/null || break
                line=$(greeting "$port" || true)
                case $line in
                    200*|201*)
                        echo "$port" >"$dir/port"
                        echo "$port"
                        return 0
                        ;;
                esac
            fi
            sleep 0.1
        done
        # Not ready in 10 s (or the port was taken meanwhile): clean up, retry.
        cmd_stop "$dir" >/dev/null 2>&1 || true
    done
    echo "inn.sh: innd did not come up under $dir; its messages:" >&2
    cat "$dir/log/innd.start" "$dir/log/news.err" "$dir/log/news.crit" >&2 2>/dev/null || true
    exit 1
}

# Makes a private CA and a server certificate for localhost and 127.0.0.1
# under DIR/tls; the key is the user news's alone, as nnrpd demands.
make_certificate() {
    local tls=$1/tls
    mkdir -p "$tls"
    (
        cd "$tls"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout ca.key -out ca.pem -days 2 -subj "/CN=inn.sh private CA" 2>/dev/null
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
            -out server.pem -days 2 -extfile server.ext 2>/dev/null
    ) || die "cannot make the certificates under $tls"
    chown -R news:news "$tls"
    chmod 600 "$tls/server.key" "$tls/ca.key"
}

cmd_secure() {
    [ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = encrypted ]; } ||
        die "usage: inn.sh secure DIR USER [encrypted] (password on stdin)"
    local dir user password port pid line deadline attempt encryption=""
    dir=$(abs_dir "$1")
    user=$2
    # INN 2.7's name for it; 2.6's require_ssl is refused.
    if [ $# -eq 3 ]; then
        encryption="    require_encryption: true"
    fi
    IFS= read -r password || die "no password on stdin"
    [ -s "$dir/port" ] || die "no instance under $dir (inn.sh start DIR first)"

    # The password file: user:hash, the hash in SHA-256 crypt form.
    printf '%s:%s\n' "$user" "$(printf '%s' "$password" | openssl passwd -5 -stdin)" \
        >"$dir/db/newsusers"
    chown news:news "$dir/db/newsusers"
    chmod 600 "$dir/db/newsusers"
    # No default identity: a reader that has not logged in gets 480.
    {
        echo 'auth "users" {'
        echo "    auth: \"ckpasswd -f $dir/db/newsusers\""
        [ -z "$encryption" ] || echo "$encryption"
        echo '}'
        printf '%s\n' 'access "users" {' '    users: "*"' '    newsgroups: "*"' '    access: RPA' '}'
    } >"$dir/etc/readers.conf"
    chown news:news "$dir/etc/readers.conf"

    make_certificate "$dir"
    local conf=$dir/etc/inn.conf
    conf_set "$conf" tlscapath "$dir/tls"
    conf_set "$conf" tlscertfile "$dir/tls/server.pem"
    conf_set "$conf" tlskeyfile "$dir/tls/server.key"

    # innd serves no TLS port: a reader server of its own does, in the
    # background, writing DIR/run/nnrpd-PORT.pid.
    for attempt in 1 2 3; do
        port=$(free_port)
        as_news "$dir" "$NEWSBIN/nnrpd" -D -S -4 127.0.0.1 -p "$port" \
            >"$dir/log/nnrpd-tls.start" 2>&1 || continue
        deadline=$((SECONDS + 10))
        while [ "$SECONDS" -lt "$deadline" ]; do
            line=$(timeout 2 openssl s_client -connect "127.0.0.1:$port" -quiet \
                -CAfile "$dir/tls/ca.pem" -verify_return_error </dev/null 2>/dev/null |
                head -n 1 || true)
            case $line in
                200*|201*)
                    echo "$port" >"$dir/tls-port"
                    echo "$port"
                    return 0
                    ;;
            esac
            sleep 0.1
        done
        pid=$(cat "$dir/run/nnrpd-$port.pid" 2>/dev/null || true)
        [ -z "$pid" ] || end_pids "$pid"
    done
    echo "inn.sh: the TLS reader did not come up under $dir; its messages:" >&2
    cat "$dir/log/nnrpd-tls.start" >&2 2>/dev/null || true
    exit 1
}

cmd_port() {
    [ $# -eq 1 ] || die "usage: inn.sh port DIR"
    cat "$1/port"
}

# Creates GROUP unless the instance knows it already.
ensure_group() {
    local dir=$1 group=$2
    if ! awk -v g="$group" '$1 == g { found = 1 } END { exit !found }' "$dir/db/active"; then
        as_news "$dir" "$NEWSBIN/ctlinnd" -s -t 10 newgroup "$group" y ||
            die "cannot create group $group"
    fi
}

cmd_newgroup() {
    [ $# -eq 2 ] || die "usage: inn.sh newgroup DIR GROUP"
    local dir
    dir=$(abs_dir "$1")
    ensure_group "$dir" "$2"
}

cmd_fill() {
    [ $# -ge 3 ] && [ $# -le 5 ] || die "usage: inn.sh fill DIR GROUP COUNT [BODYLINES [PROSE]]"
    local dir
    dir=$(abs_dir "$1")
    ensure_group "$dir" "$2"
    timeout 600 python3 "$SCRIPTS/inn_feed.py" --socket "$dir/run/nntpin" \
        --group "$2" --count "$3" --body-lines "${4:-10}" ${5:+--prose "$5"}
}

# Pids of the readers (nnrpd) started by the instance under DIR: they carry
# its configuration in their environment.
reader_pids() {
    local dir=$1 p env
    for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = nnrpd ] || continue
        env=$(tr '\0' '\n' <"$p/environ" 2>/dev/null) || continue
        if grep -qxF "INNCONF=$dir/etc/inn.conf" <<<"$env"; then
            echo "${p#/proc/}"
        fi
    done
}

# Waits up to TENTHS tenths of a second for the pids to end; false when
# some still live, and their pids are then in $alive.
wait_gone() {
    local tenths=$1 i p
    shift
    for i in $(seq "$tenths"); do
        alive=""
        for p in "$@"; do
            kill -0 "$p" 2>/dev/null && alive="$alive $p"
        done
        [ -n "$alive" ] || return 0
        sleep 0.1
    done
    return 1
}

# Ends the processes named by pid: TERM, up to 3 s, then KILL (up to 2 s).
end_pids() {
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null || true
    wait_gone 30 "$@" && return 0
    # shellcheck disable=SC2086
    kill -KILL $alive 2>/dev/null || true
    wait_gone 20 $alive || echo "inn.sh: processes$alive did not end" >&2
}

cmd_stop() {
    [ $# -eq 1 ] || die "usage: inn.sh stop DIR"
    [ -d "$1" ] || return 0
    local dir pid
    dir=$(cd "$1" && pwd)
    if [ -s "$dir/run/innd.pid" ]; then
        pid=$(cat "$dir/run/innd.pid")
        # Only an innd may be ended by this pid: the file may be stale.
        # innd leaves its select() wait for a control message but not for
        # SIGTERM, so it is asked to shut down first and killed only when
        # it does not end in time.
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = innd ]; then
            timeout 10 runuser -u news -- env INNCONF="$dir/etc/inn.conf" \
                "$NEWSBIN/ctlinnd" -s -t 5 shutdown "inn.sh stop" >/dev/null 2>&1 || true
            wait_gone 50 "$pid" || end_pids "$pid"
        fi
        rm -f "$dir/run/innd.pid"
    fi
    # shellcheck disable=SC2046
    end_pids $(reader_pids "$dir")
}

# inn_session NAME BUILD_DIR TARGET...: installs the Debian packages in
# PACKAGES and inn2 where missing, builds the CMake targets in BUILD_DIR
# (without the tests), makes the directories SERVER and WORK under /tmp,
# starts an instance under SERVER with its port in PORT (inside the network
# namespace INN_NETNS when set), and has inn_session_end stop it, run the
# command INN_SESSION_END when set (the caller's own cleanup) and remove
# both directories when the shell exits.
inn_session() {
    local name=$1 build=$2
    shift 2
    # shellcheck disable=SC2086
    bash "$SCRIPTS/packages.sh" $PACKAGES
    bash "$SCRIPTS/inn.sh" install
    echo "== building $* in $build" >&2
    cmake -S "$SCRIPTS/.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATHRIX_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
    SERVER=$(mktemp -d "/tmp/gathrix-$name-server.XXXXXX")
    WORK=$(mktemp -d "/tmp/gathrix-$name.XXXXXX")
    trap inn_session_end EXIT
    echo "== starting a private news server on $ADDRESS" >&2
    PORT=$(${INN_NETNS:+ip netns exec "$INN_NETNS"} bash "$SCRIPTS/inn.sh" start "$SERVER")
}

# Stops the instance of inn_session and removes its directories.
inn_session_end() {
    bash "$SCRIPTS/inn.sh" stop "$SERVER" || true
    ${INN_SESSION_END:-true}
    rm -rf "$SERVER" "$WORK"
}

# Sourced: the functions are all that is wanted.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then
    return 0
fi

[ $# -ge 1 ] || die "usage: inn.sh install|start|port|fill|newgroup|secure|stop ..."
sub=$1
shift
case $sub in
    install) cmd_install "$@" ;;
    start) cmd_start "$@" ;;
    port) cmd_port "$@" ;;
    fill) cmd_fill "$@" ;;
    newgroup) cmd_newgroup "$@" ;;
    secure) cmd_secure "$@" ;;
    stop) cmd_stop "$@" ;;
    *) die "unknown subcommand $sub" ;;
esac
