#!/usr/bin/env bash
# Usage: install_test.sh <build dir> <source dir> <cmake> <cpack>
# Checks `cmake --install`, the manual pages and the Debian package.
set -euo pipefail

build=$1
src=$2
cmake=$3
cpack=$4

programs="gathrix blotz"
pages="gathrix.1 blotz.1"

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

echo "== cmake --install into a temporary prefix"
prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for p in $programs; do
    [ -x "$prefix/bin/$p" ] || fail "bin/$p not installed"
    file -b "$prefix/bin/$p" | grep -q ELF || fail "bin/$p is not a program"
done
for m in $pages; do
    cmp -s "$src/man/$m" "$prefix/share/man/man1/$m" ||
        fail "share/man/man1/$m missing or not the source page"
done
found=$(MANPATH=$prefix/share/man man -w gathrix) ||
    fail "man does not find gathrix under the prefix"
[ "$found" = "$prefix/share/man/man1/gathrix.1" ] ||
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
    quiet_ok groff -man -ww -z "$prefix/share/man/man1/$m"
    quiet_ok env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$m"
done

echo "== cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = gathrix ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no Depends on libc6"
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in usr/bin/gathrix usr/bin/blotz usr/share/man/man1/gathrix.1 usr/share/man/man1/blotz.1; do
    grep -qx "\./$f" <<<"$contents" || fail "$f not in the package: $contents"
done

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
# Slim Debian images tell dpkg not to unpack manual pages at all.
if grep -qs '^path-exclude=*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg excludes /usr/share/man here: installed pages not checked"
else
    for m in $pages; do
        [ -f "/usr/share/man/man1/$m" ] || fail "/usr/share/man/man1/$m missing after dpkg -i"
    done
fi
/usr/bin/gathrix -h >/dev/null || fail "installed gathrix -h did not exit with 0"
quiet_ok dpkg -r gathrix
installed_pkg=no
if dpkg-query -W -f='${Status}' gathrix 2>/dev/null | grep -q ' installed$'; then
    fail "still installed after dpkg -r"
fi
for f in /usr/bin/gathrix /usr/bin/blotz /usr/share/man/man1/gathrix.1 /usr/share/man/man1/blotz.1; do
    [ ! -e "$f" ] || fail "$f left behind by dpkg -r"
done
echo "ok"
