#!/usr/bin/env bash
# Usage: install_test.sh <build dir> <source dir> <cmake> <cpack> <sanitized ON|OFF>
# Checks `cmake --install`, the manual pages, the examples and the Debian
# package; in a build without sanitizers also the package as a distribution
# builds it (scripts/deb.sh): lintian, hardening and a reproducible build.
set -euo pipefail

build=$1
src=$2
cmake=$3
cpack=$4
sanitized=$5

programs="gathrix blotz"
pages="gathrix.1 blotz.1"
examples=$(cd "$src/examples" && ls)

tmp=$(mktemp -d)
installed_pkg=no
cleanup() {
    if [ "$installed_pkg" = yes ]; then
        dpkg -r gathrix >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command that must succeed and print nothing on standard error.
quiet_ok() {
    local err
    if ! err=$("$@" 2>&1 >/dev/null); then
        fail "$* failed: $err"
    fi
    [ -z "$err" ] || fail "$* warned: $err"
}

# Checks that the tree below $1 holds the manual pages as gzip -9n makes
# them, the copyright file and the examples.
check_docs() {
    local root=$1 m e
    for m in $pages; do
        gzip -9n -c "$src/man/$m" | cmp -s - "$root/share/man/man1/$m.gz" ||
            fail "share/man/man1/$m.gz missing or not the source page under gzip -9n"
        [ ! -e "$root/share/man/man1/$m" ] || fail "share/man/man1/$m uncompressed"
    done
    cmp -s "$src/packaging/copyright" "$root/share/doc/gathrix/copyright" ||
        fail "share/doc/gathrix/copyright missing or not packaging/copyright"
    for e in $examples; do
        cmp -s "$src/examples/$e" "$root/share/doc/gathrix/examples/$e" ||
            fail "share/doc/gathrix/examples/$e missing or not the source file"
    done
}

# The tools this test runs, with the Debian packages that hold them.
missing=""
for tool in file:file groff:groff-base man:man-db dpkg-shlibdeps:dpkg-dev \
            lintian:lintian hardening-check:devscripts systemd-analyze:systemd; do
    command -v "${tool%%:*}" >/dev/null || missing="$missing ${tool#*:}"
done
[ -z "$missing" ] || fail "tools missing; install the Debian packages:$missing"

echo "== a build without GoogleTest and Python 3 configures, leaving their tests out"
"$cmake" -S "$src" -B "$tmp/notools" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$tmp/notools.log" 2>&1 ||
    { cat "$tmp/notools.log" >&2; fail "configuring without the test tools failed"; }
for tool in GoogleTest "Python 3"; do
    grep -q "$tool not found" "$tmp/notools.log" || fail "no word that $tool is missing"
done

echo "== cmake --install into a temporary prefix"
prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for p in $programs; do
    [ -x "$prefix/bin/$p" ] || fail "bin/$p not installed"
    file -b "$prefix/bin/$p" | grep -q ELF || fail "bin/$p is not a program"
done
check_docs "$prefix"
# The Debian changelog and the lintian overrides belong to the package only.
for f in share/doc/gathrix/changelog.Debian.gz share/lintian; do
    [ ! -e "$prefix/$f" ] || fail "$f installed outside the package"
done
found=$(MANPATH=$prefix/share/man man -w gathrix) ||
    fail "man does not find gathrix under the prefix"
[ "$found" = "$prefix/share/man/man1/gathrix.1.gz" ] ||
    fail "man found $found"

echo "== the installed blotz runs"
work=$tmp/work
mkdir "$work"
printf 'a\x1ab\n' >"$work/incomp.zup"
out=$(cd "$work" && "$prefix/bin/blotz" | od -An -c | tr -s ' \n' ' ')
[ "$out" = " R e a d 4 x - w r o t e 4 \r \n " ] || fail "blotz printed: $out"
[ "$(od -An -c "$work/incomp.out" | tr -s ' \n' ' ')" = " a b \r \n " ] ||
    fail "blotz wrote: $(od -An -c "$work/incomp.out")"

echo "== manual pages render without warnings"
for m in $pages; do
    quiet_ok sh -c 'zcat "$1" | groff -man -ww -z' sh "$prefix/share/man/man1/$m.gz"
    quiet_ok env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$m.gz"
done

echo "== cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = gathrix ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Section)" = news ] || fail "section $(dpkg-deb -f "$deb" Section)"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no Depends on libc6"
unpacked=$tmp/unpacked
dpkg-deb -x "$deb" "$unpacked"
for p in $programs; do
    [ -x "$unpacked/usr/bin/$p" ] || fail "usr/bin/$p not in the package"
    file -b "$unpacked/usr/bin/$p" | grep -q ', stripped' || fail "usr/bin/$p not stripped"
done
check_docs "$unpacked/usr"
cmp -s "$src/packaging/lintian-overrides" "$unpacked/usr/share/lintian/overrides/gathrix" ||
    fail "lintian overrides missing from the package"
# The changelog's newest entry names the version the package has.
zcat "$unpacked/usr/share/doc/gathrix/changelog.Debian.gz" >"$tmp/changelog" ||
    fail "no changelog.Debian.gz in the package"
cmp -s "$src/packaging/changelog" "$tmp/changelog" || fail "changelog.Debian.gz is not packaging/changelog"
version=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)
[ "$version" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "package version $(dpkg-deb -f "$deb" Version), changelog $version"
# The examples call the programs where the package installs them.
called=$(cd "$src/examples" && grep -hv '^#' $examples | grep -oE "[^ =]*/(gathrix|blotz)( |\$)" | sort -u)
[ -n "$called" ] || fail "the examples call no program by its path"
for c in $called; do
    [ -x "$unpacked$c" ] || fail "the examples call $c, which the package lacks"
done

if [ "$sanitized" = ON ]; then
    # Distributions do not build with sanitizers; the plain build's run of
    # this test checks the distribution build.
    echo "== sanitizer build: the distribution build is checked in the plain build"
else
    echo "== the distribution build, twice: identical packages"
    for d in distA distB; do
        env -u SOURCE_DATE_EPOCH bash "$src/scripts/deb.sh" "$tmp/$d" >"$tmp/$d.log" 2>&1 ||
            { cat "$tmp/$d.log" >&2; fail "scripts/deb.sh failed"; }
    done
    epoch=$(sed -n 's/^build date: SOURCE_DATE_EPOCH=//p' "$tmp/distA.log")
    [ -n "$epoch" ] || fail "scripts/deb.sh named no build date"
    distdeb=("$tmp"/distA/package/*.deb)
    distdeb=${distdeb[0]}
    [ -f "$distdeb" ] || fail "scripts/deb.sh made no package"
    cmp "$distdeb" "$tmp/distB/package/$(basename "$distdeb")" ||
        fail "two builds of one commit differ"
    ! grep -i 'warning' "$tmp/distA.log" || fail "the distribution build warned"

    echo "== lintian -I -E --pedantic: no tag that is not overridden"
    # Overridden tags are not shown, so any line is a tag to mend.
    lintian -I -E --pedantic "$distdeb" >"$tmp/lintian.out" 2>/dev/null ||
        fail "lintian failed: $(cat "$tmp/lintian.out")"
    [ ! -s "$tmp/lintian.out" ] || fail "lintian: $(cat "$tmp/lintian.out")"

    echo "== hardening-check"
    dist=$tmp/dist
    dpkg-deb -x "$distdeb" "$dist"
    for p in $programs; do
        # Debian 12's C start files carry no control-flow protection marks,
        # so no program linked there has them.
        hardening-check --nocfprotection "$dist/usr/bin/$p" ||
            fail "hardening-check $p"
    done

    echo "== the banner's build date"
    # In __DATE__ and __TIME__'s form: the day of the month padded with a
    # space. The third build's date is a single-digit day.
    want="Compiled $(LC_ALL=C date -u -d "@$epoch" '+%b %e %Y @ %H:%M:%S')"
    got=$("$dist/usr/bin/gathrix" -h | sed -n 2p | tr -d '\r')
    [ "$got" = "$want" ] || fail "packaged banner: '$got', want '$want'"
    # A build of the project's own (-Werror) with Debian's flags, whose
    # -Wdate-time must not break it.
    (
        cd "$src"
        export DEB_BUILD_MAINT_OPTIONS=hardening=+all
        eval "$(dpkg-buildflags --export=sh)"
        export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
        unset SOURCE_DATE_EPOCH
        "$cmake" -S "$src" -B "$tmp/own" -DGATHRIX_TESTS=OFF >/dev/null
        "$cmake" --build "$tmp/own" --target gathrix >/dev/null
    ) >"$tmp/own.log" 2>&1 || { cat "$tmp/own.log" >&2; fail "a -Werror build with dpkg-buildflags failed"; }
    SOURCE_DATE_EPOCH=1696217045 "$cmake" -S "$src" -B "$tmp/own" >/dev/null
    "$cmake" --build "$tmp/own" --target gathrix >/dev/null
    got=$("$tmp/own/bin/gathrix" -h | sed -n 2p | tr -d '\r')
    [ "$got" = "Compiled Oct  2 2023 @ 03:24:05" ] || fail "banner with SOURCE_DATE_EPOCH: '$got'"
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "== not root: dpkg -i / dpkg -r skipped"
    exit 0
fi
if dpkg -s gathrix >/dev/null 2>&1 || [ -e /usr/bin/gathrix ] || [ -e /usr/bin/blotz ]; then
    echo "== gathrix already on this system: dpkg -i / dpkg -r skipped"
    exit 0
fi

echo "== dpkg -i, then dpkg -r"
installed_pkg=yes
quiet_ok dpkg -i "$deb"
[ "$(dpkg-query -W -f='${Status}' gathrix)" = "install ok installed" ] ||
    fail "not installed after dpkg -i"
for p in $programs; do
    [ -x "/usr/bin/$p" ] || fail "/usr/bin/$p missing after dpkg -i"
done
# Slim Debian images tell dpkg not to unpack manual pages and documents.
excluded() {
    grep -qs "^path-exclude=*$1" /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*
}
if excluded /usr/share/man; then
    echo "dpkg excludes /usr/share/man here: installed pages not checked"
    man_check=--man=no
else
    for m in $pages; do
        [ -f "/usr/share/man/man1/$m.gz" ] || fail "/usr/share/man/man1/$m.gz missing after dpkg -i"
    done
    man_check=--man=yes
fi
if excluded /usr/share/doc; then
    echo "dpkg excludes /usr/share/doc here: installed examples not checked"
else
    for e in $examples; do
        [ -f "/usr/share/doc/gathrix/examples/$e" ] ||
            fail "/usr/share/doc/gathrix/examples/$e missing after dpkg -i"
    done
fi
/usr/bin/gathrix -h >/dev/null || fail "installed gathrix -h did not exit with 0"
# The user units as a user would install them, against the installed
# program (and its manual page, which their Documentation= names).
mkdir -m 700 "$tmp/run"
XDG_RUNTIME_DIR=$tmp/run quiet_ok systemd-analyze verify --user "$man_check" \
    "$src/examples/gathrix.service" "$src/examples/gathrix.timer"
quiet_ok dpkg -r gathrix
installed_pkg=no
if dpkg-query -W -f='${Status}' gathrix 2>/dev/null | grep -q ' installed$'; then
    fail "still installed after dpkg -r"
fi
for f in /usr/bin/gathrix /usr/bin/blotz /usr/share/man/man1/gathrix.1.gz /usr/share/man/man1/blotz.1.gz \
         /usr/share/doc/gathrix; do
    [ ! -e "$f" ] || fail "$f left behind by dpkg -r"
done
echo "ok"
