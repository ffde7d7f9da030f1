#!/usr/bin/env bash
# Builds the library and runs the demo host.  Extra arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target demo_host
exec build/default/examples/demo_host "$@"
