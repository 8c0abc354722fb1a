#!/usr/bin/env bash
# The packaged router under a real systemd, on a host with the kernel's stock
# net.core.rmem_max (212992):
#
#   run.sh BUILD [--require]
#
# A minimal Debian 12 root is made once with mmdebstrap and kept in
# $ATM_ROUTER_TEST_CACHE (default /var/cache/atm-router-test); a copy of it is
# booted with systemd-nspawn, the packages of BUILD/packages are installed in
# it, and then:
#   - the examples of the README and the manual pages that are meant for a
#     host with the packages installed run as written (tests/docs/examples.py
#     --service lists them), from a copy of the packages' folder;
#   - installing enabled and started router.socket and router.service;
#   - the socket's receive queue is at least 4 MiB while rmem_max is 212992;
#   - a round trip through the service works, and /var/log/atm-router/trace.log
#     (mode 0600, in a folder only root can enter) holds the trace, each
#     line as it is written;
#   - a burst of 5,000 datagrams from the ATM reaches the bank whole, in order;
#   - a datagram from another host with the ATM's or the bank's port is never
#     relayed, with the unit's IP firewall and without it (the router's
#     socket filter, which keeps it from the router altogether), while one
#     from this host through its veth address is relayed where the firewall
#     does not stand in the way;
#   - a router started by hand there says its queue is capped;
#   - a flood of 10,000 datagrams a second for 6 s from the ATM (flood.py,
#     paced) reaches a bank whole, in order, and the log holds every trace
#     line of it, in order;
#   - with the trace's bound lowered to 4 files of 2 MiB, a flood of
#     1000-byte binary datagrams (about 4 KB of trace each, FLOOD_BIG_RATE a
#     second for FLOOD_SECONDS s, some 80 MB of trace): the bank gets every
#     one, the trace's folder never holds more than the bound (sampled
#     through the flood), and its files, oldest first, hold exactly the
#     trace's last lines, whole and in order (the rest went with the
#     deleted files); the router goes on writing to the fresh file;
#   - an upgrade to a package whose router.socket asks for another queue
#     restarts the socket and then the router once, on the new socket;
#     SIGKILL makes systemd restart the router, dpkg -r stops it, and dpkg -P
#     leaves nothing in /etc/systemd.
#
# The other host is a network namespace joined to the container's by a veth
# pair, with addresses of 192.0.2.0/24 (reserved for documentation); no
# traffic leaves the namespaces this test makes.
#
# What the container needs: root on the host; the unified cgroup hierarchy
# inside (SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1, which a hybrid host allows); a
# network namespace of its own, so that its systemd keeps CAP_NET_ADMIN and
# can force the socket's queue; and --capability=all
# --system-call-filter=bpf, so that systemd can attach the IP firewall of
# IPAddressDeny=, which it silently skips otherwise.
#
# Everything runs in fresh mount, network and PID namespaces: when this
# script ends or is killed, the container and every process it started end
# with it. rmem_max is the one host setting changed; it is put back at the
# end, or by the next run if this one was killed outright.
#
# Without root, mmdebstrap or systemd-nspawn, the test is skipped (exit 77),
# or fails with --require.
set -euo pipefail

STOCK_RMEM_MAX=212992
# The flood: this many datagrams a second for this long.
FLOOD_RATE=10000
FLOOD_SECONDS=6
FLOOD_BIG_RATE=${FLOOD_BIG_RATE:-2000}
cache=${ATM_ROUTER_TEST_CACHE:-/var/cache/atm-router-test}
saved_rmem=$cache/rmem_max.saved

fail() { echo "FAIL: $*" >&2; exit 1; }

source=$(realpath "$(dirname "$0")/../..")
if [ "${1:-}" != --inside ]; then
  build=$(realpath "$1")
  require=${2:-}
  missing=()
  [ "$(id -u)" -eq 0 ] || missing+=("root")
  for tool in mmdebstrap systemd-nspawn nsenter unshare ip python3; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "system test needs: ${missing[*]} (scripts/deps package installs the tools)"
    [ "$require" = --require ] && exit 1
    exit 77
  fi
  compgen -G "$build/packages/*.deb" >/dev/null || fail "no packages in $build/packages"

  mkdir -p "$cache"
  # One root per package list; made once, under a lock, and kept.
  packages=systemd,systemd-sysv,dbus,iproute2,procps,sudo,libpcap0.8,libjson-c5,libxml2
  tarball=$cache/bookworm-$(echo "$packages" | md5sum | cut -c1-12).tar
  (
    flock 9
    if [ ! -s "$tarball" ]; then
      echo "making a minimal Debian 12 root (once): $tarball"
      # The output's format follows its name's extension.
      mmdebstrap --quiet --variant=minbase --include="$packages" bookworm "$cache/new.tar" \
        http://deb.debian.org/debian
      mv "$cache/new.tar" "$tarball"
    fi
  ) 9>"$cache/.lock"

  # A run that was killed left the host's value here: put it back first.
  if [ -s "$saved_rmem" ]; then
    sysctl -q -w net.core.rmem_max="$(cat "$saved_rmem")"
    rm -f "$saved_rmem"
  fi
  sysctl -n net.core.rmem_max >"$saved_rmem"
  restore() {
    sysctl -q -w net.core.rmem_max="$(cat "$saved_rmem")"
    rm -f "$saved_rmem"
  }
  trap restore EXIT
  sysctl -q -w net.core.rmem_max=$STOCK_RMEM_MAX
  status=0
  unshare --mount --net --pid --fork --kill-child --mount-proc \
    "$0" --inside "$build" "$tarball" || status=$?
  exit $status
fi

# --- inside the test's own namespaces ------------------------------------
build=$2
tarball=$3
work=$(mktemp -d)
# This script is the init of its PID namespace: kill -1 reaches every other
# process in it, the container included, whose mounts then go with it.
cleanup() {
  kill -KILL -1 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up

# The other host, and this one's side of the link.
mount -t tmpfs tmpfs /run/netns 2>/dev/null || { mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns; }
ip netns add remote
ip link add atmr-here type veth peer name atmr-there netns remote
ip addr add 192.0.2.1/24 dev atmr-here
ip link set atmr-here up
ip -n remote addr add 192.0.2.2/24 dev atmr-there
ip -n remote link set atmr-there up
ip -n remote link set lo up

root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
mkdir "$root/debs"
cp "$build"/packages/*.deb "$root/debs/"

SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet -D "$root" --boot --register=no \
  --keep-unit --network-namespace-path=/proc/self/ns/net --capability=all \
  --system-call-filter=bpf --console=passive >"$work/console.log" 2>&1 &
nspawn=$!

# Waits, at most the given number of seconds, until the command succeeds.
wait_until() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 20))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}
# This PID namespace holds only this test's processes: the one called
# systemd is the container's init.
container_init() { ct=$(pgrep -o -x systemd); [ -n "$ct" ]; }
wait_until 30 container_init || fail "the container did not start: $(cat "$work/console.log")"
in_ct() { nsenter -t "$ct" -m -u -i -n -p -- "$@"; }
wait_until 60 in_ct test -S /run/systemd/private || fail "no systemd manager in the container"
# systemctl waits for the end of the boot itself; the bound is the timeout.
state=$(timeout 120 nsenter -t "$ct" -m -u -i -n -p -- systemctl is-system-running --wait || true)
case $state in
  running | degraded) echo "container booted: $state" ;;
  *) fail "container boot: '$state'" ;;
esac

# A UDP datagram from ip:port to 192.0.2.1:32000, sent in this namespace
# or, with "remote", in the other host's.
send_from() {
  local ns=()
  [ "$1" = remote ] && { ns=(ip netns exec remote); shift; }
  "${ns[@]}" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.sendto(sys.argv[3].encode(), (sys.argv[4], 32000))' "$@"
}
log=/var/log/atm-router/trace.log
# The whole trace that is kept: the rotated files, oldest first, then the
# current one.
trace() {
  in_ct sh -c 'cd /var/log/atm-router && for f in $(ls trace.log.* 2>/dev/null | sort -t. -k3 -rn) trace.log; do
    [ ! -e "$f" ] || cat "$f"; done'
}
router_pid() { in_ct systemctl show -p MainPID --value router.service; }
# A bank in the container that answers "ok " and the payload until stopped.
start_bank() {
  # (A word from the bank before is no sign that this one listens.)
  rm -f "$work/bank.err"
  in_ct atm-peer bank --echo "ok " --wait 600000 </dev/null >"$work/bank" 2>"$work/bank.err" &
  bank=$!
  wait_until 5 grep -q listening "$work/bank.err" || fail "bank: $(cat "$work/bank.err")"
}
# (nsenter forks the peer: the signal goes to the peer itself.)
stop_bank() {
  in_ct pkill -x atm-peer || true
  wait "$bank" 2>/dev/null || true
}

echo "== the documentation's examples for an installed host"
mkdir -p "$root/src/build/release/packages"
cp "$build"/packages/*.deb "$root/src/build/release/packages/"
python3 "$source/tests/docs/examples.py" --service "$source" >"$work/examples"
count=0
while IFS= read -r -d '' example; do
  count=$((count + 1))
  echo "$example" | sed -n '1p'
  out=$(timeout 120 nsenter -t "$ct" -m -u -i -n -p -- bash -ec "cd /src; $example" 2>&1) \
    || fail "example failed:
$example
---
$out"
done <"$work/examples"
[ $count -gt 0 ] || fail "no service examples found"
echo "$count examples ran"

echo "== install"
in_ct sh -c 'dpkg -i /debs/*.deb' >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for unit in router.socket router.service; do
  [ "$(in_ct systemctl is-enabled $unit)" = enabled ] || fail "$unit not enabled"
  [ "$(in_ct systemctl is-active $unit)" = active ] || fail "$unit not running"
done
echo "router.socket and router.service enabled and running"

echo "== queue with rmem_max $(cat /proc/sys/net/core/rmem_max)"
[ "$(cat /proc/sys/net/core/rmem_max)" = $STOCK_RMEM_MAX ] || fail "rmem_max is not the stock value"
rb=$(in_ct ss -uamnH 'sport = :32000' | sed -n 's/.*rb\([0-9]*\).*/\1/p')
echo "router.socket receive queue: $rb (as getsockopt reports it)"
[ "${rb:-0}" -ge $((2 * 4194304)) ] || fail "queue $rb is less than 4 MiB"

echo "== round trip and the trace in $log"
start_bank
# The file is the service's dynamic user's; /var/log/private keeps others out.
mode=$(in_ct stat -L -c '%a' $log /var/log/private | tr '\n' ' ')
[ "$mode" = "600 700 " ] || fail "$log and /var/log/private: modes $mode"
before=$(trace | wc -l)
echo "withdraw alice 30" | in_ct atm-peer atm --wait 2000 >"$work/atm" 2>"$work/atm.err" || true
grep -qF 'atm received 20 bytes from port 32000: "ok withdraw alice 30"' "$work/atm" \
  || fail "round trip: $(cat "$work/atm" "$work/atm.err")"
echo "$(cat "$work/atm")"
# The last line before the router blocks again is in the file already:
# nothing waits in a buffer.
wait_until 5 sh -c "nsenter -t $ct -m -u -i -n -p -- cat $log \
  | grep -qx 'data in router ok withdraw alice 30 has length 1000'" \
  || fail "trace not in $log line by line: $(trace)"
# The router was restarted by the install (an upgrade, after the examples):
# its buffer is empty again.
expect=$'router about to send to bank
malloced mesg\ndata in router withdraw alice 30 has length 1000\nrouter about to send to atm
malloced mesg\ndata in router ok withdraw alice 30 has length 1000'
[ "$(trace | tail -n +$((before + 1)))" = "$expect" ] || fail "trace: $(trace)"
trace | tail -n +$((before - 1)) | sed 's/^/  router: /'

echo "== burst of 5000 from the ATM"
seq -f 'burst %05g' 5000 | in_ct atm-peer atm --wait 0 >/dev/null 2>&1 || [ $? -eq 3 ]  # answers may come after the wait of 0
wait_until 20 sh -c "[ \$(grep -c 'bank received .* \"burst ' '$work/bank') -ge 5000 ]" || true
got=$(grep -o '"burst [0-9]*"' "$work/bank" | tr -d '"' || true)
[ "$got" = "$(seq -f 'burst %05g' 5000)" ] \
  || fail "burst: $(echo "$got" | grep -c . || true) of 5000 arrived, or out of order"
echo "all 5000 arrived, in order"
stop_bank

echo "== another host"
# Sends from the remote host with the peers' ports, then from this host
# through its veth address; says which reached the bank.
remote_round() {
  local tag=$1
  start_bank
  send_from remote 192.0.2.2 32002 "$tag from afar as the ATM" 192.0.2.1
  send_from remote 192.0.2.2 32001 "$tag from afar as the bank" 192.0.2.1
  send_from 192.0.2.1 32002 "$tag from here" 192.0.2.1
  send_from 127.0.0.1 32002 "$tag marker" 127.0.0.1
  wait_until 5 grep -qF "$tag marker" "$work/bank" || fail "$tag: marker never arrived"
  stop_bank
  ! grep -q "from afar" "$work/bank" || fail "$tag: relayed from another host: $(cat "$work/bank")"
}
remote_round firewall
seen=$(trace | grep -c "I don't know who this came from: dropping it" || true)
echo "with the unit's IP firewall: nothing from the other host relayed" \
  "($seen reached the router; 0 means the firewall stopped them first)"
# Without the firewall, the router's own socket filter is the only wall.
in_ct mkdir -p /run/systemd/system/router.socket.d /run/systemd/system/router.service.d
for u in router.socket router.service; do
  printf '[%s]\nIPAddressAllow=\nIPAddressDeny=\n' "$([ $u = router.socket ] && echo Socket || echo Service)" \
    | in_ct tee "/run/systemd/system/$u.d/no-firewall.conf" >/dev/null
done
in_ct systemctl daemon-reload
in_ct systemctl stop router.service router.socket
in_ct systemctl start router.socket router.service
wait_until 5 sh -c "[ \$(nsenter -t $ct -m -u -i -n -p -- systemctl show -p MainPID --value router.service) != 0 ]"
remote_round bare
grep -qF "bare from here" "$work/bank" || fail "not relayed from this host's veth address"
# The router's socket filter drops them in the kernel, without a notice:
# the router never sees them.
! trace | grep -q "bare from afar" || fail "the router received datagrams from another host"
notices=$(($(trace | grep -c "I don't know who this came from: dropping it" || true) - seen))
echo "without it: the router's filter drops what the other host sends ($notices notices) and relays this host's"
in_ct rm -r /run/systemd/system/router.socket.d /run/systemd/system/router.service.d
in_ct systemctl daemon-reload

echo "== by hand on the stock cap"
in_ct systemctl stop router.service router.socket
in_ct sh -c 'timeout 1 atm-router >/dev/null 2>/tmp/by-hand.err; true'
in_ct cat /tmp/by-hand.err >"$work/by-hand.err"
notice="router: receive queue capped at $STOCK_RMEM_MAX bytes, not the 4194304 asked for; raise the cap with: sysctl -w net.core.rmem_max=4194304"
[ "$(cat "$work/by-hand.err")" = "$notice" ] || fail "by hand: $(cat "$work/by-hand.err")"
echo "$notice"
in_ct systemctl start router.socket router.service

echo "== flood: $FLOOD_RATE datagrams a second for $FLOOD_SECONDS s"
# From the ATM through the service to a bank whose queue is larger than the
# flood; a router just started, so its buffer starts empty. Every datagram
# reaches the bank, in order, and the log holds every trace line.
flood_count=$((FLOOD_RATE * FLOOD_SECONDS))
# (The socket stays, and would start the router again on a datagram.)
in_ct systemctl stop router.service 2>/dev/null
offset=$(trace | wc -c)
in_ct systemctl start router.service
python3 "$source/tests/system/flood.py" bank $flood_count >"$work/flood-bank" 2>&1 &
flood_bank=$!
wait_until 5 grep -q ready "$work/flood-bank" || fail "flood bank: $(cat "$work/flood-bank")"
python3 "$source/tests/system/flood.py" atm $FLOOD_RATE $FLOOD_SECONDS | tee "$work/flood-atm"
wait $flood_bank || fail "flood: $(tail -n 1 "$work/flood-bank")"
tail -n 1 "$work/flood-bank"
# What the new router wrote; its notices ("> ", "router: ") are left out.
flood_trace() { trace | tail -c +$((offset + 1)) | grep -v '^> \|^router: ' || true; }
python3 "$source/tests/system/flood.py" trace $flood_count >"$work/flood-expected"
expected_lines=$(wc -l <"$work/flood-expected")
# The router may still be writing what it relayed last.
wait_until 10 sh -c "[ \$(nsenter -t $ct -m -u -i -n -p -- cat $log | tail -c +$((offset + 1)) | wc -l) \
  -ge $expected_lines ]" || true
flood_trace >"$work/flood-trace"
cmp -s "$work/flood-trace" "$work/flood-expected" \
  || fail "flood: $log holds $(wc -l <"$work/flood-trace") of the $expected_lines trace lines," \
          "$(grep -c '^router about to send to bank$' "$work/flood-trace" || true) of $flood_count" \
          "'about to send'"
echo "$log holds all $expected_lines trace lines, in order"

echo "== the trace's bound: $FLOOD_BIG_RATE datagrams of 1000 binary bytes a second for $FLOOD_SECONDS s"
# The bound lowered, so that the flood rotates the trace many times over.
big_count=$((FLOOD_BIG_RATE * FLOOD_SECONDS))
max_bytes=$((2 * 1048576))
keep=3
bound=$(((keep + 1) * max_bytes))
in_ct mkdir -p /run/systemd/system/router.service.d
printf '[Service]\nExecStart=\nExecStart=%s\n' \
  "$(in_ct systemctl show -p ExecStart --value router.service | sed -n 's/.*argv\[\]=\([^;]*\) ;.*/\1/p' \
     | sed "s| 16M 4 | $max_bytes $keep |")" \
  | in_ct tee /run/systemd/system/router.service.d/small-trace.conf >"$work/small-trace.conf"
grep -q " $max_bytes $keep /usr/bin/stdbuf -oL /usr/bin/atm-router\$" "$work/small-trace.conf" \
  || fail "the bound's drop-in: $(cat "$work/small-trace.conf")"
in_ct systemctl daemon-reload
in_ct systemctl stop router.service 2>/dev/null
in_ct sh -c 'rm -f /var/log/atm-router/trace.log*'
in_ct systemctl start router.service
python3 "$source/tests/system/flood.py" bank $big_count >"$work/flood-bank" 2>&1 &
flood_bank=$!
wait_until 5 grep -q ready "$work/flood-bank" || fail "flood bank: $(cat "$work/flood-bank")"
# The disk the trace takes, sampled through the flood: apparent bytes and
# allocated blocks of the folder's files.
(while kill -0 $flood_bank 2>/dev/null; do
   in_ct du -s --block-size=1 /var/log/private/atm-router 2>/dev/null | cut -f1
   sleep 0.05
 done) >"$work/disk-samples" &
sampler=$!
python3 "$source/tests/system/flood.py" atm $FLOOD_BIG_RATE $FLOOD_SECONDS 1000 | tee "$work/flood-atm"
wait $flood_bank || fail "flood: $(tail -n 1 "$work/flood-bank")"
tail -n 1 "$work/flood-bank"
wait $sampler || true
python3 "$source/tests/system/flood.py" trace $big_count 1000 >"$work/big-expected"
last_line=$(tail -n 1 "$work/big-expected")
wait_until 10 sh -c "nsenter -t $ct -m -u -i -n -p -- tail -n 1 $log | grep -qxF '$last_line'" \
  || fail "the flood's last trace line never came"
trace | grep -v '^> \|^router: ' >"$work/big-trace" || true
files=$(in_ct sh -c 'ls /var/log/atm-router/' | tr '\n' ' ')
[ "$files" = "trace.log trace.log.1 trace.log.2 trace.log.3 " ] || fail "the trace's files: $files"
for f in $files; do
  size=$(in_ct stat -c %s "/var/log/atm-router/$f")
  [ "$size" -le $max_bytes ] || fail "$f holds $size bytes, more than $max_bytes"
done
peak=$(sort -n "$work/disk-samples" | tail -n 1)
now=$(in_ct du -s --block-size=1 /var/log/private/atm-router | cut -f1)
# The folder's own block beside the files' blocks.
[ "${peak:-0}" -le $((bound + 65536)) ] && [ "$now" -le $((bound + 65536)) ] \
  || fail "the trace took $peak bytes of disk at most, $now now; bound $bound"
kept=$(wc -l <"$work/big-trace")
expected_lines=$(wc -l <"$work/big-expected")
tail -n "$kept" "$work/big-expected" | cmp -s - "$work/big-trace" \
  || fail "the trace's files are not the last $kept of the $expected_lines trace lines, whole and in order"
echo "bounded trace: $(wc -l <"$work/disk-samples") samples of its disk use, at most $peak bytes" \
  "(bound $bound); of $expected_lines trace lines ($(wc -c <"$work/big-expected") bytes)," \
  "the last $kept kept whole and in order in $files"
start_bank
echo "after the flood" | in_ct atm-peer atm --wait 2000 >"$work/atm" 2>"$work/atm.err" || true
stop_bank
# (The buffer still holds the rest of the flood's last 1000 bytes.)
wait_until 5 sh -c "nsenter -t $ct -m -u -i -n -p -- grep -q '^data in router ok after the flood' $log" \
  || fail "after the flood: $(trace | tail -n 4)"
in_ct rm /run/systemd/system/router.service.d/small-trace.conf
in_ct systemctl daemon-reload

echo "== upgrade, kill, remove, purge"
# The upgrade is the same package with a larger queue in router.socket, as a
# new release that changes the socket would be. The upgrade restarts the
# socket and then the router once, and the router is given the new socket.
in_ct sh -ec 'dpkg-deb -R /debs/atm-router_*.deb /tmp/upgrade
  sed -i s/^ReceiveBuffer=4M$/ReceiveBuffer=6M/ /tmp/upgrade/usr/lib/systemd/system/router.socket
  grep -qx ReceiveBuffer=6M /tmp/upgrade/usr/lib/systemd/system/router.socket
  dpkg-deb -b /tmp/upgrade /tmp/atm-router-upgrade.deb >/dev/null' || fail "making the upgrade"
before=$(router_pid)
starts() { in_ct journalctl -q -o cat -u router.service MESSAGE_ID=39f53479d3a045ac8e11786248231fbf | wc -l; }
starts_before=$(starts)
in_ct dpkg -i /tmp/atm-router-upgrade.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "upgrade"; }
after=$(router_pid)
[ "$after" != 0 ] && [ "$after" != "$before" ] || fail "upgrade did not restart the router ($before, $after)"
[ $(($(starts) - starts_before)) = 1 ] || fail "the upgrade started the router $(($(starts) - starts_before)) times"
sockets=$(in_ct ss -uampnH 'sport = :32000')
[ "$(echo "$sockets" | grep -c ':32000 ')" = 1 ] || fail "after the upgrade, sockets on 32000: $sockets"
rb=$(echo "$sockets" | sed -n 's/.*rb\([0-9]*\).*/\1/p')
[ "$rb" = $((2 * 6 * 1048576)) ] || fail "after the upgrade the queue is $rb, not the new unit's 6 MiB"
echo "$sockets" | grep -q "\"atm-router\",pid=$after," || fail "the new router does not hold the socket: $sockets"
start_bank
echo "after upgrade" | in_ct atm-peer atm --wait 2000 >"$work/atm" 2>"$work/atm.err" || true
grep -qF '"ok after upgrade"' "$work/atm" || fail "round trip after the upgrade: $(cat "$work/atm" "$work/atm.err")"
stop_bank
echo "upgrade restarted the socket (queue now $rb) and the router once: $before -> $after"
in_ct kill -KILL "$after"
wait_until 10 sh -c "p=\$(nsenter -t $ct -m -u -i -n -p -- systemctl show -p MainPID --value router.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $after ]" \
  || fail "not restarted after SIGKILL"
echo "restarted after SIGKILL: $(router_pid)"
etc_before=$(in_ct find /etc/systemd | sort)
in_ct dpkg -r atm-router >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
for unit in router.service router.socket; do
  [ "$(in_ct systemctl is-active $unit || true)" != active ] || fail "$unit still running after dpkg -r"
done
in_ct pgrep -x atm-router >/dev/null && fail "a router still runs after dpkg -r"
echo "dpkg -r stopped it"
in_ct dpkg -P atm-router >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
left=$(in_ct find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled | grep router || true)
[ -z "$left" ] || fail "left behind after dpkg -P: $left"
left=$(in_ct sh -c "ls -d /var/log/atm-router* /var/log/private/atm-router 2>/dev/null" || true)
[ -z "$left" ] || fail "dpkg -P left the trace: $left"
echo "dpkg -P left nothing in /etc/systemd ($(echo "$etc_before" | grep -c router) entries before)"
