#!/usr/bin/env bash
# Installs the Debian packages that one or more steps need, when they are
# missing, and says which.  A step is a step of scripts/test.sh, the demo,
# or a group a message or the README names (bench, cgi).  Safe to run
# again; installing needs root.  When another apt or dpkg holds the package
# manager's lock it waits for it, at most VANTREL_APT_WAIT seconds (300
# unless set).
# Usage: scripts/install-deps.sh [step...]    (no step: every step below)
set -euo pipefail
cd "$(dirname "$0")/.."

# The packages of each step.  A new step is one more line here; a test.sh
# step of the same name then installs it by itself.
build="cmake ninja-build g++"
tests="libgtest-dev libgmock-dev"
peers="dante-server lighttpd"                             # real peers of the proxy and CGI tests
bench="libbenchmark-dev zlib1g-dev libdeflate-dev libuv1-dev"  # the benchmarks and their references
declare -A step_packages=(
  [checks]=""
  [models]="spin gcc"                                     # the protocol models, checked by Spin
  [demo]="$build"
  [default]="$build $tests $peers $bench"
  [soak]="$build $tests $peers $bench"                     # runs on the default build
  [docs]="$build $tests doxygen"                          # the reference built from the header
  [browser]="$build $tests lighttpd chromium chromium-driver python3"  # the CGI example in a real browser
  [asan]="$build $tests $peers"
  [tsan]="$build $tests $peers"
  [fuzz]="$build clang libclang-rt-14-dev"
  [consumer]="$build pkg-config"
  [windows]="cmake ninja-build g++-mingw-w64-i686 googletest wine wine32:i386 procps clang-14 clang-tools-14 lld-14 llvm-14"  # LLVM: vantrel.lib (llvm-dlltool) and the Microsoft-ABI host (clang-cl, lld-link)
  [bench]="$build $bench"
  [cgi]="lighttpd curl"                                   # serving the example CGI module by hand
)

lock_wait="${VANTREL_APT_WAIT:-300}"
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
  mapfile -t steps < <(printf '%s\n' "${!step_packages[@]}" | sort)
fi

wanted=()
for step in "${steps[@]}"; do
  if [ -z "${step_packages[$step]+set}" ]; then
    echo "install-deps: unknown step: $step" >&2
    echo "  fix: use one of: $(printf '%s\n' "${!step_packages[@]}" | sort | tr '\n' ' ')" >&2
    exit 2
  fi
  read -r -a list <<<"${step_packages[$step]}"
  wanted+=("${list[@]}")
done

missing=()
if [ ${#wanted[@]} -gt 0 ]; then
  for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: ${steps[*]}: nothing to install"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: ${steps[*]} need: ${missing[*]}" >&2
  echo "  fix: sudo bash scripts/install-deps.sh ${steps[*]}" >&2
  exit 1
fi

# lock_holder: the process id of one holder of the package manager's locks
# (as /proc/locks lists it: device major:minor and inode), or nothing.
lock_holder() {
  local file dev key
  for file in "${apt_locks[@]}"; do
    [ -e "$file" ] || continue
    dev=$(stat -c %d "$file")
    key=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) \
                 "$(stat -c %i "$file")")
    awk -v key="$key" '{ for (i = 2; i <= NF; i++) if ($i == key) { print $(i - 1); exit } }' /proc/locks
  done | head -n1
}

wait_for_package_manager() {
  local waited=0 holder
  while holder=$(lock_holder) && [ -n "$holder" ]; do
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "install-deps: the package manager is still busy after ${lock_wait} s (process $holder)" >&2
      echo "  fix: let it finish, then run: bash scripts/install-deps.sh ${steps[*]} (VANTREL_APT_WAIT=<s> waits longer)" >&2
      exit 1
    fi
    if [ "$waited" -eq 0 ]; then
      echo "install-deps: another package manager is at work (process $holder," \
           "$(ps -o comm= -p "$holder" 2>/dev/null || echo gone)); waiting up to ${lock_wait} s"
    fi
    sleep 2
    waited=$((waited + 2))
  done
}

echo "install-deps: installing for ${steps[*]}: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_options=(-o "DPkg::Lock::Timeout=$lock_wait")
wait_for_package_manager
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get "${apt_options[@]}" update
wait_for_package_manager
apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}"
