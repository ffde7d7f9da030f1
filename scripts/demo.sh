#!/usr/bin/env bash
# Builds the library and the examples (the "demo" preset: no tests, no
# benchmarks, so it needs only a compiler, CMake and Ninja) and runs the
# demo host.  Extra arguments go to the demo.  The example CGI module is
# built beside it, in build/demo/examples/cgi_form.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo
exec build/demo/examples/demo_host "$@"
