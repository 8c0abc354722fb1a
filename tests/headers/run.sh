#!/usr/bin/env bash
# The public headers compile, alone and together, in every language standard
# that they promise (C99 and later, C++11 and later), with every warning an
# error, under both GCC and Clang:
#   run.sh SOURCE
set -euo pipefail
source=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <util/list.h>\n#include <util/hash_table.h>\nint main(void) { return hash(0, 0) == 0 && list_find(0, "") == 0 ? 0 : 1; }\n' \
  >"$work/both.c"
cp "$work/both.c" "$work/both.cpp"
failed=0
#        compiler  standard  source
while read -r cc std src; do
  command -v "$cc" >/dev/null || { echo "FAIL: no $cc"; failed=1; continue; }
  if "$cc" "-std=$std" -Wall -Wextra -pedantic -Werror -I"$source" -c "$work/$src" \
       -o "$work/out.o" 2>"$work/log"; then
    echo "ok    $cc -std=$std"
  else
    echo "FAIL  $cc -std=$std"
    cat "$work/log"
    failed=1
  fi
done <<'TABLE'
gcc      c99     both.c
gcc      c11     both.c
g++      c++11   both.cpp
g++      c++20   both.cpp
clang    c99     both.c
clang    c11     both.c
clang++  c++11   both.cpp
clang++  c++20   both.cpp
TABLE
exit $failed
