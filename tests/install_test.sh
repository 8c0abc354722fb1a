#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what a user gets, and
# builds and runs a small project that uses the keyed-storage package.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
for f in bin/router bin/korvane bin/peer include/util/list.h include/util/hash_table.h \
         share/man/man1/router.1 share/man/man1/peer.1 share/man/man1/korvane.1; do
  if [ ! -e "$prefix/$f" ]; then
    echo "missing from the install: $f"
    status=1
  fi
done
ls "$prefix"/lib*/libkeyed_storage.a >/dev/null || status=1
ls "$prefix"/lib*/cmake/KeyedStorage/KeyedStorageConfig.cmake >/dev/null || status=1
if [ -e "$prefix/include/util/storage_internal.h" ]; then
  echo "an internal header was installed"
  status=1
fi
out=$("$prefix/bin/korvane")
[ "$out" = "$(printf 'Size: 0\nAlice -> 123\nAlice -> 234\nBob -> 345\nCharlie -> Not Found\nSize: 2')" ] \
  || { echo "installed korvane printed: $out"; status=1; }

cmake -S "$source/tests/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
out=$("$work/consumer/consumer")
echo "consumer: $out"
[ "$out" = "alice -> 100, size 1" ] || status=1
exit $status
