#!/usr/bin/env bash
# Installs what the tests need (Debian, as root), builds everything and runs
# every test. This is the README's test command and what CI runs.
#
#   bash scripts/test.sh           every test: the plain build's (memcheck runs
#                                  and INN included), the same again under the
#                                  sanitizers, then the fuzz targets
#   bash scripts/test.sh --quick   the plain build's unit tests and system
#                                  table only (ctest labels unit and system,
#                                  not slow): a minute or two
#
# Both as root (cases play other users); packages already installed are not
# asked for again, so where they all are no apt-get runs.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
    "") ;;
    --quick) quick=true ;;
    *) echo "usage: bash scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

# Debian packages the build and the quick tests use (zlib1g-dev: the
# compression layer of the socket library; openssl: the system table's test
# CA; iproute2 and nftables: the unit tests of a dropped connection and the
# fault tests of a server that vanishes, in network namespaces of their own).
QUICK_PACKAGES="cmake g++ make libssl-dev zlib1g-dev openssl libgtest-dev python3 iproute2 nftables"
# And those of the rest (clang: the fuzz targets and the sanitizers' runtime;
# valgrind: the memcheck runs; strace: the crash points of the fault tests;
# groff-base, man-db, dpkg-dev, file, lintian, devscripts and systemd: the
# install test's checks of the package and of the examples).
FULL_PACKAGES="clang libclang-rt-dev valgrind groff-base man-db dpkg-dev file strace lintian devscripts systemd"

jobs=$(nproc 2>/dev/null || echo 2)

# Every test carries one of the labels (tests/CMakeLists.txt); a test
# without one would be missing from the quick path unnoticed.
check_labels() {
    local unlabelled
    unlabelled=$(ctest --test-dir "$1" -N -LE '^(unit|system|slow|memcheck|inn)$' |
                 grep -E '^ *Test +#' || true)
    if [ -n "$unlabelled" ]; then
        echo "tests without a label (unit, system, slow, memcheck or inn; see tests/CMakeLists.txt):"
        echo "$unlabelled"
        exit 1
    fi
}

if $quick; then
    # shellcheck disable=SC2086
    bash scripts/packages.sh $QUICK_PACKAGES
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j "$jobs"
    check_labels build
    (cd build && ctest --output-on-failure -j "$jobs" -L '^(unit|system)$' -LE '^slow$')
    exit 0
fi

# shellcheck disable=SC2086
bash scripts/packages.sh $QUICK_PACKAGES $FULL_PACKAGES

# The news server the system tests run gathrix against (private instances on
# loopback; the system's own news service is never started).
bash scripts/inn.sh install

# The plain build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
check_labels build
(cd build && ctest --output-on-failure -j "$jobs")

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Any report ends the program at once with status 86, which no test expects,
# so a report fails its test even where a failure status is the right answer.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATHRIX_SANITIZE=ON
cmake --build build-asan -j "$jobs"
(cd build-asan &&
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86:abort_on_error=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86 \
    ctest --output-on-failure -j "$jobs")

# libFuzzer targets (clang): a bounded run of each from its seed corpus.
bash scripts/fuzz.sh
