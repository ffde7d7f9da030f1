#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the fuzz targets
# and the benchmarks need, when they are missing.  Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config            # build
  libgtest-dev libgmock-dev                   # tests
  clang libclang-rt-14-dev                    # fuzz targets (libFuzzer, sanitizers)
  libbenchmark-dev zlib1g-dev libdeflate-dev libuv1-dev  # benchmarks and their references
  dante-server lighttpd curl                  # real peers of the proxy and CGI tests
  chromium chromium-driver python3            # the CGI example in a real browser
  doxygen                                     # the reference built from the header
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "fix: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
