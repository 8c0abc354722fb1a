#!/usr/bin/env bash
# The ways into keyed storage from outside the tree, one test each:
#   run.sh plain      PLAIN SOURCE  a plain `cmake -B` and build of the tree with
#                                   nothing on the PATH but CMake, make and the
#                                   compiler, configured with headers in
#                                   include/keyed-storage and an absolute
#                                   library folder; installs it (static only)
#                                   to PLAIN/prefix
#   run.sh package    BUILD SOURCE  an install of BUILD: its files, korvane, the
#                                   CMake package (shared and static), what
#                                   the libraries export, and three installs
#                                   at once to three prefixes
#   run.sh c-static   PLAIN SOURCE  a C11 program through pkg-config against
#                                   the static-only install of `plain`, and
#                                   the CMake package of that install
#   run.sh c-shared   BUILD SOURCE  the same program against the shared library,
#                                   installed and then moved elsewhere
#                                   (pkg-config --define-prefix, or
#                                   --define-variable=prefix= where the
#                                   library folder is lib/<multiarch>)
#   run.sh own-names  BUILD SOURCE  a C program with its own list_add, list_del,
#                                   list_size, list_foreach and hash, using
#                                   the table, linked shared and static
#   run.sh subproject BUILD SOURCE  a CMake project taking the tree with
#                                   add_subdirectory: the library alone; and a
#                                   parent that installs and exports a library
#                                   of its own linking to it
#   run.sh home       BUILD SOURCE  the README's install to a home folder and
#                                   build through pkg-config, as written (no
#                                   --define-prefix), with HOME a scratch folder
#   run.sh python     BUILD SOURCE  korvane's sequence through ctypes
set -euo pipefail
what=$1
build=$(realpath "$2")
source=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }
korvane_lines=$'Size: 0\nAlice -> 123\nAlice -> 234\nBob -> 345\nCharlie -> Not Found\nSize: 2'
c_line='alice -> 100, size 2, hash("abc") = 0xD2BE198A, list size 1'
public='hash hash_table_add hash_table_create hash_table_del hash_table_find hash_table_foreach
hash_table_free hash_table_size list_add list_create list_del list_find list_foreach list_free
list_size'

install_build() { cmake --install "$1" --prefix "$prefix" >/dev/null; }
# The install's library folder: lib/ or, for a build configured for /usr on
# Debian (the release preset, the packages), lib/<multiarch>/.
libdir_of() { dirname "$(find "$1" -name libkeyed_storage.a | head -1)"; }
needed() { readelf --dynamic "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' '; }
# A C11 program built the way a Makefile would, with flags from pkg-config.
# Extra arguments go to pkg-config (--define-prefix, --static, say).
build_c() {
  local program=$1 pc flags
  shift
  pc=$(find "$prefix" -name keyed-storage.pc)
  flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config "$@" --cflags --libs keyed-storage)
  echo "gcc -std=c11 -Wall -Wextra -pedantic -Werror $program.c -o $program $flags"
  gcc -std=c11 -Wall -Wextra -pedantic -Werror "$source/tests/consumers/$program.c" \
    -o "$work/$program" $flags
}

case $what in
plain)
  # Only CMake, make and the compiler with its binutils, as on a machine
  # that has nothing else: no GoogleTest, Benchmark, valgrind, groff, clang.
  tools=$work/tools
  mkdir -p "$tools"
  for t in cmake make c++ g++ gcc cc as ld ar ranlib nm objdump strip readelf; do
    ln -s "$(command -v "$t")" "$tools/$t"
  done
  rm -rf "$build"
  log=$work/configure.log
  PATH=$tools cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_INSTALL_PREFIX="$build/prefix" -DCMAKE_INSTALL_INCLUDEDIR=include/keyed-storage \
    -DCMAKE_INSTALL_LIBDIR="$build/prefix/lib" >"$log" \
    || { cat "$log"; fail "plain configure"; }
  grep -- '-- Leaving out' "$log"
  grep -q 'Leaving out the tests: GoogleTest was not found' "$log" || fail "no word on the tests"
  PATH=$tools cmake --build "$build" -j 2 >"$work/build.log" \
    || { tail -30 "$work/build.log"; fail "plain build"; }
  for p in korvane router peer; do [ -x "$build/$p" ] || fail "plain build made no $p"; done
  [ "$("$build/korvane")" = "$korvane_lines" ] || fail "korvane of the plain build"
  cmake --install "$build" >/dev/null
  ! ls "$build"/prefix/lib*/libkeyed_storage.so* >/dev/null 2>&1 || fail "a shared library by default"
  [ -f "$build/prefix/include/keyed-storage/util/hash_table.h" ] || fail "headers not in the include folder asked for"
  echo "plain build: configured, built and installed with only a compiler and CMake"
  ;;
package)
  install_build "$build"
  libdir=$(libdir_of "$prefix")
  lib=${libdir#"$prefix"/}
  # What a plain install gives, and nothing else (no Debian files).
  expect="bin/atm-adversary bin/atm-peer bin/atm-router bin/korvane include/util/hash_table.h
include/util/keyed_storage_api.h include/util/list.h libexec/atm-router/trace-log
lib/systemd/system/router.service
lib/systemd/system/router.socket share/man/man1/atm-adversary.1 share/man/man1/atm-adversary-hunt.1
share/man/man1/atm-peer.1
share/man/man1/atm-router.1 share/man/man1/korvane.1 share/man/man3/keyed_storage.3
share/man/man7/atm-adversary-attacker.7"
  got=$(cd "$prefix" && find . -type f,l -not -path "./$lib/cmake/*" -not -path "./$lib/pkgconfig/*" \
                         -not -path "./$lib/libkeyed_storage*" | sed 's|^\./||; s|\.gz$||' | sort | tr '\n' ' ')
  [ "$got" = "$(echo $expect | tr ' ' '\n' | sort | tr '\n' ' ')" ] || fail "the install holds: $got"
  # Nothing outside the prefix either (the packages' /etc/logrotate.d file).
  outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
  [ -z "$outside" ] || fail "the install wrote outside its prefix: $outside"
  grep -qx "ExecStart=$prefix/libexec/atm-router/trace-log /var/log/atm-router/trace.log 16M 4 /usr/bin/stdbuf -oL $prefix/bin/atm-router" \
    "$prefix/lib/systemd/system/router.service" || fail "the unit does not name the installed router"
  # Installs to three prefixes at once: each unit names its own.
  for i in 1 2 3; do cmake --install "$build" --prefix "$work/p$i" --component router >/dev/null & done
  wait
  for i in 1 2 3; do
    grep -qx "ExecStart=$work/p$i/libexec/atm-router/trace-log /var/log/atm-router/trace.log 16M 4 /usr/bin/stdbuf -oL $work/p$i/bin/atm-router" \
      "$work/p$i/lib/systemd/system/router.service" \
      || fail "parallel install $i: $(grep ExecStart "$work/p$i/lib/systemd/system/router.service" 2>&1)"
  done
  for f in libkeyed_storage.a libkeyed_storage.so libkeyed_storage.so.1 pkgconfig/keyed-storage.pc \
           cmake/KeyedStorage/KeyedStorageConfig.cmake; do
    ls "$libdir/$f" >/dev/null || fail "missing from the install: $lib/$f"
  done
  [ ! -e "$prefix/include/util/storage_internal.h" ] || fail "an internal header was installed"
  [ "$("$prefix/bin/korvane")" = "$korvane_lines" ] || fail "installed korvane"

  # The shared library exports the public functions and nothing else.
  exported=$(nm -D --defined-only "$libdir"/libkeyed_storage.so.1 | awk '{print $3}' | sort | tr '\n' ' ')
  echo "nm -D: $exported"
  [ "$exported" = "$(echo $public | tr ' ' '\n' | sort | tr '\n' ' ')" ] || fail "exports differ"
  soname=$(readelf --dynamic "$libdir"/libkeyed_storage.so.1 | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = libkeyed_storage.so.1 ] || fail "soname $soname"
  # The static library's own names are the public ones or C++ names in ks::.
  stray=$(nm --defined-only -g "$libdir"/libkeyed_storage.a | awk 'NF == 3 {print $3}' |
          grep -Ev '^(hash|hash_table_[a-z]+|list_[a-z]+|_ZN2ks.*)$' || true)
  [ -z "$stray" ] || fail "names outside namespace ks in the static library: $stray"

  for kind in shared static; do
    flag=OFF; [ $kind = static ] && flag=ON
    cmake -S "$source/tests/consumers/cmake_package" -B "$work/cmake-$kind" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" -DKeyedStorage_USE_STATIC=$flag >/dev/null
    cmake --build "$work/cmake-$kind" >/dev/null
    out=$(LD_LIBRARY_PATH=$libdir "$work/cmake-$kind/consumer")
    echo "CMake package, $kind: $out; needs $(needed "$work/cmake-$kind/consumer")"
    [ "$out" = "alice -> 100, size 1" ] || fail "CMake consumer ($kind)"
    loads=no
    needed "$work/cmake-$kind/consumer" | grep -q libkeyed_storage.so.1 && loads=yes
    [ "$kind:$loads" = shared:yes ] || [ "$kind:$loads" = static:no ] \
      || fail "the $kind consumer: loads the shared library: $loads"
  done
  ;;
c-static|c-shared)
  if [ "$what" = c-static ]; then
    prefix=$build/prefix
    build_c consumer
  else
    # A tree moved after its install: its file still names the first prefix.
    # pkgconf's --define-prefix takes the folder two above the file for the
    # prefix, which is right only for <prefix>/lib/pkgconfig: a multiarch
    # library folder (a build for /usr, such as the release preset's) needs
    # the new prefix given.
    install_build "$build"
    mv "$prefix" "$work/moved"
    prefix=$work/moved
    if [ -f "$prefix/lib/pkgconfig/keyed-storage.pc" ]; then
      build_c consumer --define-prefix
    else
      build_c consumer --define-variable=prefix="$prefix"
    fi
  fi
  out=$(LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name 'libkeyed_storage.*' | head -1)") "$work/consumer")
  echo "runs: $out; needs: $(needed "$work/consumer")"
  [ "$out" = "$c_line" ] || fail "C consumer printed: $out"
  if [ "$what" = c-shared ]; then
    needed "$work/consumer" | grep -q 'libkeyed_storage.so.1' || fail "not linked to the shared library"
  else
    ! needed "$work/consumer" | grep -q keyed_storage || fail "linked to a shared library"
    # The CMake package of an install with its own include and library folders.
    cmake -S "$source/tests/consumers/cmake_package" -B "$work/cmake" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null || fail "CMake package of the plain install"
    cmake --build "$work/cmake" >/dev/null || fail "CMake consumer of the plain install"
    out=$("$work/cmake/consumer")
    echo "CMake package of the plain install: $out"
    [ "$out" = "alice -> 100, size 1" ] || fail "CMake consumer of the plain install"
  fi
  ;;
own-names)
  install_build "$build"
  libdir=$(dirname "$(find "$prefix" -name libkeyed_storage.so.1)")
  for kind in shared static; do
    if [ $kind = shared ]; then build_c own_names; else
      echo "gcc -std=c11 -Wall -Wextra -pedantic -Werror own_names.c $libdir/libkeyed_storage.a"
      gcc -std=c11 -Wall -Wextra -pedantic -Werror "$source/tests/consumers/own_names.c" \
        -I"$prefix/include" "$libdir/libkeyed_storage.a" -o "$work/own_names" \
        || fail "a program with names of its own does not link with the static library"
    fi
    out=$(LD_LIBRARY_PATH=$libdir "$work/own_names") || fail "$kind: $out"
    echo "$kind: $out"
  done
  ;;
subproject)
  cmake -S "$source/tests/consumers/subproject" -B "$work/sub" -G Ninja \
    -DKEYED_STORAGE_SOURCE="$source" >"$work/sub.log" || { cat "$work/sub.log"; fail "configure"; }
  cmake --build "$work/sub" >/dev/null
  out=$("$work/sub/consumer")
  echo "subproject: $out"
  [ "$out" = "alice -> 100, size 1" ] || fail "subproject consumer"
  for p in router korvane peer storage_tests; do
    [ ! -e "$work/sub/keyed_storage/$p" ] || fail "the subproject built $p"
  done
  ! grep -q 'GoogleTest\|Leaving out' "$work/sub.log" || fail "the subproject looked for test tools"
  cmake --install "$work/sub" --prefix "$prefix" >/dev/null
  [ -z "$(find "$prefix" -type f 2>/dev/null)" ] || fail "the subproject installs: $(find "$prefix" -type f)"
  # A parent that installs and exports a library of its own built on keyed
  # storage: with KEYED_STORAGE_INSTALL, keyed storage is exported too.
  cmake -S "$source/tests/consumers/subproject" -B "$work/parent" -G Ninja \
    -DKEYED_STORAGE_SOURCE="$source" -DEXPORT_PARENT=ON -DKEYED_STORAGE_INSTALL=ON \
    >"$work/parent.log" 2>&1 || { cat "$work/parent.log"; fail "configure the exporting parent"; }
  cmake --build "$work/parent" >/dev/null
  cmake --install "$work/parent" --prefix "$work/parent-prefix" >/dev/null
  for f in include/util/hash_table.h lib/cmake/KeyedStorage/KeyedStorageConfig.cmake \
           lib/cmake/Parent/ParentTargets.cmake; do
    ls "$work/parent-prefix/$f" >/dev/null 2>&1 || fail "the exporting parent's install lacks $f"
  done
  echo "an exporting parent installs keyed storage with its own library"
  ;;
home)
  # The commands of the README's "Using the library", as written there, with
  # the build given here for build/dev. The .pc file names the prefix of the
  # install, so no relocation is asked for.
  export HOME=$work/home
  mkdir "$HOME"
  cp "$source/tests/consumers/consumer.c" "$work/app.c"
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ -n "$libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
  cmake --install "$build" --prefix "$HOME/.local" >/dev/null
  export PKG_CONFIG_PATH=$HOME/.local/$libdir/pkgconfig
  flags=$(pkg-config --cflags --libs keyed-storage)
  echo "PKG_CONFIG_PATH=\$HOME/.local/$libdir/pkgconfig pkg-config --cflags --libs keyed-storage: $flags"
  [ "$(echo $flags)" = "-I$HOME/.local/include -L$HOME/.local/$libdir -lkeyed_storage" ] \
    || fail "the flags do not name the home install: $flags"
  # shellcheck disable=SC2046 # split into flags, as the README's command is
  (cd "$work" && gcc -std=c11 app.c $(pkg-config --cflags --libs keyed-storage)) \
    || fail "the README's gcc command against the home install"
  out=$(LD_LIBRARY_PATH=$HOME/.local/$libdir "$work/a.out")
  echo "runs: $out; needs: $(needed "$work/a.out")"
  [ "$out" = "$c_line" ] || fail "C consumer printed: $out"
  needed "$work/a.out" | grep -q 'libkeyed_storage.so.1' || fail "not linked to the shared library"
  # Installs of one build to two prefixes: each file names its own.
  cmake --install "$build" --prefix "$work/other" --component development >/dev/null
  grep -qx "prefix=$work/other" "$work/other/$libdir/pkgconfig/keyed-storage.pc" \
    || fail "a second install's file: $(cat "$work/other/$libdir/pkgconfig/keyed-storage.pc")"
  grep -qx "prefix=$HOME/.local" "$HOME/.local/$libdir/pkgconfig/keyed-storage.pc" \
    || fail "the second install changed the first's file"
  # A prefix with a blank, and a relative one (under the folder the install
  # runs in): the file and the unit name the absolute folder, so that a
  # Makefile's recipe (run by sh, which honours pkg-config's escapes) builds
  # and systemd finds the router.
  for given in "$work/with space" relative; do
    (cd "$work" && cmake --install "$build" --prefix "$given" >/dev/null)
    at=$(cd "$work" && cd "$given" && pwd)
    flags=$(PKG_CONFIG_PATH=$at/$libdir/pkgconfig pkg-config --cflags --libs keyed-storage)
    echo "--prefix \"$given\": $flags"
    (cd / && sh -c "gcc -std=c11 '$work/app.c' -o '$work/spaced' $flags") \
      || fail "building against the install to \"$given\" with: $flags"
    [ "$(LD_LIBRARY_PATH=$at/$libdir "$work/spaced")" = "$c_line" ] || fail "C consumer of \"$given\""
    case $at in
    *' '*) quoted="\"$at/bin/atm-router\""; writer="\"$at/libexec/atm-router/trace-log\"" ;;
    *) quoted=$at/bin/atm-router; writer=$at/libexec/atm-router/trace-log ;;
    esac
    grep -qxF "ExecStart=$writer /var/log/atm-router/trace.log 16M 4 /usr/bin/stdbuf -oL $quoted" \
      "$at/lib/systemd/system/router.service" \
      || fail "the unit of \"$given\": $(grep ExecStart "$at/lib/systemd/system/router.service")"
  done
  ;;
python)
  install_build "$build"
  libdir=$(libdir_of "$prefix")
  out=$(python3 "$source/tests/consumers/python/korvane.py" "$(echo "$libdir"/libkeyed_storage.so.1)")
  echo "$out"
  [ "$out" = "$korvane_lines" ] || fail "ctypes korvane"
  ;;
*)
  fail "unknown case $what"
  ;;
esac
