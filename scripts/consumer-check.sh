#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the consumer
# program against it twice: through find_package(vantrel) and through
# pkg-config.  Both programs must run.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF \
      -DVANTREL_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" >/dev/null
# The prefix is moved before use: the package must be relocatable.
mv "$work/prefix" "$work/moved"

cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/moved" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/moved/lib:$work/moved/lib64:${LD_LIBRARY_PATH:-}" "$work/consumer/consumer"

pcdir=$(dirname "$(find "$work/moved" -name vantrel.pc | head -n1)")
export PKG_CONFIG_PATH="$pcdir"
cc -std=c99 -Wall -Wextra -Werror tests/consumer/consumer.c $(pkg-config --cflags --libs vantrel) \
   -o "$work/consumer-pc"
LD_LIBRARY_PATH="$(pkg-config --variable=libdir vantrel)" "$work/consumer-pc"
echo "consumer check passed (find_package and pkg-config)"
