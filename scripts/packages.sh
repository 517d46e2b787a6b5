#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are missing (as root;
# apt-get update first). Fails with a message when some are missing and this
# is not root.
#
#   bash scripts/packages.sh cmake g++ ...
set -euo pipefail
missing=""
for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -n "$missing" ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
fi
apt-get update
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
