#!/usr/bin/env python3
"""An ATM session, the command to give `atm-adversary hunt`: starts the
example bank (bank.py, next to this file), binds the ATM's port, 32002 on
127.0.0.1, deposits 10 into alice's account five times through the router's
port, 32000, then asks for her balance. Like a real ATM it sends each
request again while no answer comes, with the same transaction number.
Exits 0 when the balance is the sum of the deposits, 1 otherwise.

    python3 atm_session.py [--careful]    (--careful: with the careful bank)
"""
import os
import socket
import subprocess
import sys
import time

ATM = ("127.0.0.1", 32002)
ROUTER = ("127.0.0.1", 32000)
DEPOSITS = 5
AMOUNT = 10
RETRY_AFTER = 0.2  # seconds without an answer before the ATM sends again
TRIES = 100


def ask(sock, number, request):
    """Sends the request as transaction `number` until its answer comes;
    returns the answer's words after the number."""
    message = f"{number} {request}".encode()
    for _ in range(TRIES):
        sock.sendto(message, ROUTER)
        deadline = time.monotonic() + RETRY_AFTER
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            try:
                data, _ = sock.recvfrom(1000)
            except TimeoutError:
                break
            words = data.decode(errors="replace").split()
            # An answer to an earlier transaction, late or twice, is not this one's.
            if words[:1] == [str(number)]:
                return words[1:]
    sys.exit(f"atm: no answer to transaction {number} after {TRIES} tries")


def session(sock):
    for number in range(1, DEPOSITS + 1):
        ask(sock, number, f"deposit alice {AMOUNT}")
    words = ask(sock, DEPOSITS + 1, "balance alice")
    expected = DEPOSITS * AMOUNT
    if words != ["ok", str(expected)]:
        sys.exit(f"atm: the balance is {' '.join(words)}, expected ok {expected}")
    print(f"atm: the balance is {expected}, as expected")


def main():
    bank_py = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bank.py")
    bank = subprocess.Popen([sys.executable, bank_py] + sys.argv[1:], stdout=subprocess.PIPE,
                            text=True)
    try:
        if bank.stdout.readline() != "bank: ready\n":
            sys.exit("atm: the bank did not start")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind(ATM)
            session(sock)
    finally:
        bank.terminate()
        bank.wait()


if __name__ == "__main__":
    main()
