#!/usr/bin/env bash
# Installs what the build needs, builds the optimised program and runs it.
set -euo pipefail
cd "$(dirname "$0")"
bash .ci/install-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ ! -x build/release/wembrel ]; then
  echo "wembrel was not built." >&2
  exit 1
fi
exec build/release/wembrel "$@"
