#!/usr/bin/env bash
# Installs what the tests need (Debian, as root), builds everything and runs
# every test. This is the README's test command and what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the build and the tests use (zlib1g-dev: the compression
# layer of the socket library; iproute2 and nftables: the
# fault tests of a server that vanishes, in a network namespace of their own;
# lintian, devscripts and systemd: the install test's checks of the package
# and of the examples).
PACKAGES="cmake g++ make libssl-dev zlib1g-dev openssl libgtest-dev python3 clang libclang-rt-dev valgrind groff-base man-db dpkg-dev file strace iproute2 nftables lintian devscripts systemd"

bash scripts/packages.sh $PACKAGES

# The news server the system tests run gathrix against (private instances on
# loopback; the system's own news service is never started).
bash scripts/inn.sh install

jobs=$(nproc 2>/dev/null || echo 2)

# The plain build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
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
