#!/usr/bin/env python3
"""The ATM and the bank of the system test's flood, on loopback:

  flood.py atm RATE SECONDS [SIZE]
                              sends RATE*SECONDS datagrams "flood NNNNNN"
                              (with SIZE, followed by bytes 0x80 to 0xff up
                              to SIZE bytes: binary, each one four bytes of
                              trace) from 127.0.0.1:32002 to
                              127.0.0.1:32000, paced
                              at RATE a second (any lag is caught up at once,
                              so the count stays right); prints how long
                              the sending took
  flood.py bank COUNT         binds 127.0.0.1:32001 with a queue larger than
                              anything the flood can fill (forced: it runs as
                              root), prints "ready", and receives until COUNT
                              flood datagrams came or none came for 5 s, at
                              most 120 s; prints how many came, which are
                              missing and how many came out of order, and
                              exits 1 unless all came in order
  flood.py trace COUNT [SIZE] prints the trace lines that a router just
                              started writes for that flood

The bank forces its own large queue so that what it counts is what the router
relayed, not what a small bank's queue could hold.
"""
import socket
import sys
import time

ROUTER = ("127.0.0.1", 32000)
ATM = ("127.0.0.1", 32002)
BANK = ("127.0.0.1", 32001)
# SO_RCVBUFFORCE from <asm-generic/socket.h>; Python does not name it.
SO_RCVBUFFORCE = 33


def payload(n, size):
    head = b"flood %06d" % n
    if size is None:
        return head
    return head + bytes(0x80 + (n + i) % 0x80 for i in range(size - len(head)))


def escaped(data):
    """As the router's trace shows a payload (it holds no NUL byte)."""
    out = []
    for c in data:
        if c == 0x5C:
            out.append("\\\\")
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        elif c == 0x0A:
            out.append("\\n")
        elif c == 0x09:
            out.append("\\t")
        else:
            out.append("\\x%02x" % c)
    return "".join(out)


def trace(count, size):
    out = sys.stdout
    out.write("malloced mesg\ndata in router  has length 1000\n")
    for n in range(count):
        out.write("router about to send to bank\nmalloced mesg\n"
                  f"data in router {escaped(payload(n, size)[:1000])} has length 1000\n")
    return 0


def atm(rate, seconds, size):
    count = rate * seconds
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(ATM)
    start = time.monotonic()
    sent = 0
    while sent < count:
        due = min(count, int((time.monotonic() - start) * rate) + 1)
        while sent < due:
            s.sendto(payload(sent, size), ROUTER)
            sent += 1
        time.sleep(0.0005)
    print(f"atm sent {count} in {time.monotonic() - start:.2f} s (asked: {seconds} s)")
    return 0


def bank(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    s.bind(BANK)
    s.settimeout(5)
    print("ready", flush=True)
    seen = bytearray(count)
    got = out_of_order = 0
    last = -1
    deadline = time.monotonic() + 120
    while got < count and time.monotonic() < deadline:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if not data.startswith(b"flood "):
            continue
        n = int(data[6:12])
        if n < count and not seen[n]:
            seen[n] = 1
            got += 1
        if n < last:
            out_of_order += 1
        last = n
    missing = [i for i in range(count) if not seen[i]]
    shown = " ".join(str(i) for i in missing[:10]) + (" ..." if len(missing) > 10 else "")
    print(f"bank got {got} of {count}, {out_of_order} out of order"
          + (f"; missing: {shown}" if missing else ""))
    return 0 if got == count and out_of_order == 0 else 1


if __name__ == "__main__":
    if sys.argv[1] == "atm":
        sys.exit(atm(int(sys.argv[2]), int(sys.argv[3]),
                     int(sys.argv[4]) if len(sys.argv) > 4 else None))
    if sys.argv[1] == "trace":
        sys.exit(trace(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else None))
    sys.exit(bank(int(sys.argv[2])))
