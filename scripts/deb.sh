#!/usr/bin/env bash
# Builds the Debian package as a distribution build does: Debian's compiler
# and linker flags with every hardening feature (dpkg-buildflags), build
# type None (so no -Werror), no tests, and the build date pinned to the
# last commit's, so that two builds of one commit are identical.
#
#   bash scripts/deb.sh [BUILD_DIR]       (default: build-deb)
#
# The package is then BUILD_DIR/package/gathrix_<version>_<arch>.deb.
# SOURCE_DATE_EPOCH, when set, wins over the commit's date; outside a git
# checkout the date of the Debian changelog's first entry serves.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-deb}
# dpkg-buildflags maps the current directory out of the debug information.
cd "$src"

if [ -z "${SOURCE_DATE_EPOCH:-}" ] && [ -e .git ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || true)
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH
echo "build date: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; Debian's tools hand them over with the compiler
# flags in the same way.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# The build directory may lie outside the source tree; its name must not
# reach the programs either.
mkdir -p "$build"
build=$(cd "$build" && pwd)
CFLAGS="$CFLAGS -ffile-prefix-map=$build=." CXXFLAGS="$CXXFLAGS -ffile-prefix-map=$build=."

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=None -DGATHRIX_TESTS=OFF
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/package"
