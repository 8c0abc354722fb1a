#!/usr/bin/env bash
# The Debian packages and the router's service unit, one test each:
#   run.sh build     BUILD   makes the packages with CPack into BUILD/packages
#   run.sh lintian   BUILD   lintian, pedantic, finds no error, warning or
#                            pedantic tag in any of them
#   run.sh install   BUILD   installs them all into a scratch root with dpkg,
#                            runs korvane and a router round trip from there,
#                            purges them and finds nothing left behind
#   run.sh verify    BUILD   systemd-analyze verify accepts the units
#   run.sh security  BUILD   the service's exposure is at most 1.2
# (tests/system/run.sh runs the packages under a real systemd.)
# Every wait is bounded, and every process started here is stopped on exit.
set -euo pipefail
what=$1
build=$(realpath "$2")
debs=$build/packages
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
deb() { echo "$debs/$1"_*.deb; }
korvane_lines=$'Size: 0\nAlice -> 123\nAlice -> 234\nBob -> 345\nCharlie -> Not Found\nSize: 2'

# Waits up to five seconds for the file to hold the text.
wait_for() {
  for _ in $(seq 500); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  fail "gave up waiting for '$2' in $(basename "$1"): $(cat "$1" 2>/dev/null)"
}

# A round trip through a running router with the packaged stand-ins: the
# bank answers "ok " and the payload.
round_trip() {
  local peer=$1
  "$peer" bank --echo "ok " --wait 10000 </dev/null >"$work/bank" 2>"$work/bank.err" &
  pids+=($!)
  wait_for "$work/bank.err" "listening"
  echo "withdraw alice 30" | "$peer" atm --wait 2000 >"$work/atm" 2>"$work/atm.err" &
  pids+=($!)
  wait_for "$work/atm" 'atm received 20 bytes from port 32000: "ok withdraw alice 30"'
  wait_for "$work/bank" 'bank received 17 bytes from port 32000: "withdraw alice 30"'
}

# Runs the rest of this script again inside a private network namespace,
# so that the fixed ports never collide. Where the machine allows none, it
# goes on with the host's loopback (CTest then runs such tests one at a
# time), once the ports are found free.
in_private_netns() {
  if [ "${INSIDE_NETNS:-}" = 1 ]; then
    ip link set lo up
    return
  fi
  export INSIDE_NETNS=1
  # exec runs no EXIT trap: the run inside makes a scratch folder of its own.
  rm -rf "$work"
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$what" "$build"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$what" "$build"
  fi
  echo "notice: no private network namespace here; using the host's loopback"
  if ss -Hlun 2>/dev/null | awk '{print $4}' | grep -Eq ':(32000|32001|32002)$'; then
    fail "one of UDP ports 32000-32002 is in use"
  fi
}

# The router package unpacked into a scratch root, for the unit's tests.
unpack_router() {
  root=$work/root
  for p in atm-router atm-router-peer; do dpkg-deb -x "$(deb $p)" "$root"; done
  unit=$root/usr/lib/systemd/system/router.service
  socket=$root/usr/lib/systemd/system/router.socket
  [ -f "$unit" ] || fail "no router.service in the package"
  [ -f "$socket" ] || fail "no router.socket in the package"
}

case $what in
build)
  rm -rf "$debs"
  (cd "$build" && cpack -B "$debs" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
  for d in "$debs"/*.deb; do
    echo "== $(basename "$d")"
    dpkg-deb -c "$d" | awk '$1 !~ /^d/ {print "  " $6 ($7 ? " " $7 " " $8 : "")}'
  done
  # The worked example of the hunt travels with the adversary.
  listing=$(dpkg-deb -c "$(deb atm-router-peer)")
  for f in bank.py atm_session.py attacker.py rewriting_attacker.py; do
    grep -q " ./usr/share/doc/atm-router-peer/examples/$f\$" <<<"$listing" \
      || fail "atm-router-peer lacks examples/$f"
  done
  ;;
lintian)
  # lintian's own scratch files go to a folder of this test's.
  mkdir "$work/tmp"
  out=$(TMPDIR=$work/tmp lintian --pedantic --tag-display-limit 0 --display-info "$debs"/*.deb 2>&1 \
        | grep -v 'root privileges' || true)
  echo "${out:-lintian: no findings}"
  # Only informational tags may remain; the README says why each is left.
  ! grep -Eq '^[EWP]: ' <<<"$out" || fail "lintian reports errors, warnings or pedantic tags"
  ;;
install)
  in_private_netns
  root=$work/root
  admin=$root/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  # Folders that systemd has on any host, where the maintainer scripts
  # record the units they enable; after the purge they must be empty.
  systemd_dirs=("$root/etc/systemd/system" "$root/var/lib/systemd")
  mkdir -p "${systemd_dirs[@]}"
  touch "$admin/status" "$admin/available"
  # Maintainer scripts run outside the scratch root (it has no shell), so
  # the ldconfig they call is a stand-in that only records the call: this
  # machine's linker cache is not touched.
  mkdir -p "$work/tools"
  printf '#!/bin/sh\necho "ldconfig $*" >>"%s"\n' "$work/ldconfig.log" >"$work/tools/ldconfig"
  chmod +x "$work/tools/ldconfig"
  export PATH=$work/tools:$PATH:/usr/sbin:/sbin
  # The scratch root has no libc package of its own: the host's libc runs
  # the programs, so the dependency on it is taken as met.
  dpkg=(dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless)
  "${dpkg[@]}" -i "$debs"/*.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  "${dpkg[@]}" -l | awk '/^ii/ {print "installed:", $2, $3}'
  for link in multi-user.target.wants/router.service sockets.target.wants/router.socket; do
    [ -L "$root/etc/systemd/system/$link" ] || fail "installing did not enable $link"
  done
  [ "$("$root/usr/bin/korvane")" = "$korvane_lines" ] || fail "installed korvane"
  # The package's pkg-config file names the system's own folders, which
  # pkg-config leaves out.
  flags=$(PKG_CONFIG_PATH=$(dirname "$(find "$root" -name keyed-storage.pc)") \
          pkg-config --cflags --libs keyed-storage)
  [ "$(echo $flags)" = "-lkeyed_storage" ] || fail "pkg-config from the package: $flags"
  echo "pkg-config --cflags --libs keyed-storage: $flags"
  lib=$(echo "$root"/usr/lib/*/libkeyed_storage.so.1)
  [ -e "$lib" ] || fail "no shared library"
  stdbuf -oL "$root/usr/bin/atm-router" >"$work/trace" 2>"$work/router.err" &
  router=$!
  pids+=($router)
  wait_for "$work/trace" "data in router  has length 1000"
  round_trip "$root/usr/bin/atm-peer"
  echo "round trip through the installed router: $(cat "$work/atm")"
  kill "$router"
  "${dpkg[@]}" --purge atm-router atm-router-peer korvane libkeyed-storage-dev libkeyed-storage1 \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
  left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/lib" \
              -not -path "$admin" -not -path "$admin/*" -not -path "$root/etc" \
              -not -path "$root/etc/systemd" -not -path "${systemd_dirs[0]}" \
              -not -path "${systemd_dirs[1]}")
  [ -z "$left" ] || fail "left behind after purging: $left"
  [ -z "$("${dpkg[@]}" -l 2>/dev/null | awk '/^[a-z][a-z] / {print $2}')" ] || fail "still registered"
  echo "purged: nothing left outside dpkg's own records"
  ;;
verify)
  unpack_router
  # systemd-analyze looks for the program the unit starts on this machine:
  # the unit checked is the package's with that program's path in the
  # unpacked package, which must hold it.
  writer=/usr/libexec/atm-router/trace-log
  grep -q "^ExecStart=$writer " "$unit" || fail "the unit does not start $writer"
  [ -x "$root$writer" ] || fail "no $writer in the package"
  mkdir "$work/units"
  sed "s|^ExecStart=$writer |ExecStart=$root$writer |" "$unit" >"$work/units/router.service"
  cp "$socket" "$work/units/"
  # The unit's manual page is looked up in the package, not on this machine.
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/units/router.service" "$work/units/router.socket"
  echo "systemd-analyze verify: no complaint"
  ;;
security)
  unpack_router
  report=$(systemd-analyze security --offline=yes "$unit" 2>&1)
  grep -E '✗|Overall' <<<"$report"
  exposure=$(sed -n 's/.*Overall exposure level for router.service: \([0-9.]*\).*/\1/p' <<<"$report")
  [ -n "$exposure" ] || fail "no exposure figure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 1.2) }' || fail "exposure $exposure is above 1.2"
  ;;
*)
  fail "unknown case $what"
  ;;
esac
