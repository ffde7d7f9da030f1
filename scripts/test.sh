#!/usr/bin/env bash
# The whole test run, as CI does it: checks the models of the protocols on
# atomic words with Spin (scripts/check-models.sh), builds and tests the
# default build, runs the connection manager's chaos soak on it
# (VANTREL_SOAK_SECONDS, 60 unless set), the same tests under ASan+UBSan
# and under TSan, a short run of every fuzz target, the consumer check (the
# installed package used through CMake and pkg-config), the source checks,
# the reference built from the header by Doxygen (warnings fail it), the
# example CGI module in headless Chromium and the 32-bit Windows build with
# its tests under wine.  Each step first installs what it needs and is
# missing (install-deps.sh <step>).
# Usage: scripts/test.sh [step...]
#   steps: checks models default soak docs browser asan tsan fuzz consumer windows
set -euo pipefail
cd "$(dirname "$0")/.."

export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1

steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(checks models default soak docs browser asan tsan fuzz consumer windows)

for step in "${steps[@]}"; do
  echo "=== ${step} ==="
  bash scripts/install-deps.sh "$step"
  case "$step" in
    default|asan|tsan|fuzz) cmake --workflow --preset "$step" ;;
    soak)  # the default build's soak-labelled tests (built already when default ran)
      cmake --preset default >/dev/null && cmake --build --preset default
      ctest --test-dir build/default -L soak ;;
    consumer) bash scripts/consumer-check.sh ;;
    checks) bash scripts/check-sources.sh ;;
    models) bash scripts/check-models.sh ;;
    docs) cmake --preset default >/dev/null && cmake --build --preset default --target docs ;;
    browser) bash scripts/test-browser.sh ;;
    windows) bash scripts/test-windows.sh ;;
    *) echo "unknown step: $step" >&2; exit 2 ;;
  esac
done
echo "=== all steps passed: ${steps[*]} ==="
