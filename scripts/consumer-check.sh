#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the consumer
# programs of tests/consumer against it in every way a user links it: the
# shared and the static library, through find_package(vantrel) and through
# pkg-config, from C and from C++; first from the installed tree, then from
# a copy moved elsewhere (the package must be relocatable).  Every program
# must run, the static ones without libvantrel.so.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# quietly <command...>: runs it with its output held back, shown if it fails.
quietly() {
  if ! "$@" >"$work/output" 2>&1; then
    cat "$work/output" >&2
    echo "FAILED: $*" >&2
    exit 1
  fi
}

quietly cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF \
        -DVANTREL_BUILD_EXAMPLES=OFF -DVANTREL_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$work/installed"
quietly cmake --build "$work/build"
quietly cmake --install "$work/build"

# run <program> <shared|static>: runs it, and checks that it loads the
# shared library exactly when it was linked against it.
run() {
  local needs
  needs=$(readelf -d "$1" | grep -c 'NEEDED.*libvantrel' || true)
  if [ "$2" = static ] && [ "$needs" -ne 0 ]; then
    echo "FAILED: $1 was linked with the static library but needs libvantrel.so" >&2
    exit 1
  fi
  if [ "$2" = shared ] && [ "$needs" -eq 0 ]; then
    echo "FAILED: $1 was linked with the shared library but does not load it" >&2
    exit 1
  fi
  "$1"
}

# check_tree <prefix> <label>: the eight programs against one installed tree.
check_tree() {
  local prefix=$1 label=$2 lang out pcdir cc ext libdir
  for lang in C CXX; do
    out="$work/cmake-$label-$lang"
    quietly cmake -S tests/consumer -B "$out" -G Ninja -DCONSUMER_LANGUAGE="$lang" -DCMAKE_PREFIX_PATH="$prefix"
    quietly cmake --build "$out"
    run "$out/consumer_shared" shared
    run "$out/consumer_static" static
  done

  pcdir=$(dirname "$(find "$prefix" -name vantrel.pc | head -n1)")
  libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir vantrel)
  for cc in cc c++; do
    if [ "$cc" = cc ]; then ext=c; else ext=cpp; fi
    out="$work/pc-$label-$cc"
    # The shared library is found at run time through the rpath given here,
    # as a pkg-config user gives it (or LD_LIBRARY_PATH).
    # shellcheck disable=SC2046  # pkg-config's words are meant to split
    "$cc" -Wall -Wextra -Werror "tests/consumer/consumer.$ext" \
          $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs vantrel) -Wl,-rpath,"$libdir" -o "$out-shared"
    # A fully static program: only what Libs.private names comes with it.
    # shellcheck disable=SC2046
    "$cc" -static -Wall -Wextra -Werror "tests/consumer/consumer.$ext" \
          $(PKG_CONFIG_PATH="$pcdir" pkg-config --static --cflags --libs vantrel) -o "$out-static"
    run "$out-shared" shared
    run "$out-static" static
  done
}

check_tree "$work/installed" installed
mv "$work/installed" "$work/moved"
check_tree "$work/moved" moved
echo "consumer check passed: shared and static, find_package and pkg-config, C and C++, installed and moved"
