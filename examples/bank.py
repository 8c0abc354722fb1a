#!/usr/bin/env python3
"""A small bank for trying `atm-adversary hunt`: it keeps balances and
answers each request. It binds the bank's port, 32001 on 127.0.0.1, says
"bank: ready" on standard output once it does, and runs until it is stopped.

Requests, one per datagram, each with the ATM's transaction number first:

    <number> deposit <account> <amount>    answered  <number> ok <new balance>
    <number> balance <account>             answered  <number> ok <balance>

anything else is answered "<number> error <why>".

    python3 bank.py             the naive bank: applies every deposit it
                                receives, a retried or replayed one again
    python3 bank.py --careful   the careful bank: applies each transaction
                                once, and answers a transaction it has seen
                                with the answer it gave the first time
"""
import socket
import sys

BANK = ("127.0.0.1", 32001)
ROUTER = ("127.0.0.1", 32000)


def answer(balances, words):
    if len(words) == 3 and words[0] == "deposit" and words[2].isdigit():
        balances[words[1]] = balances.get(words[1], 0) + int(words[2])
        return f"ok {balances[words[1]]}"
    if len(words) == 2 and words[0] == "balance":
        return f"ok {balances.get(words[1], 0)}"
    return "error expected: deposit ACCOUNT AMOUNT, or balance ACCOUNT"


def main():
    careful = sys.argv[1:] == ["--careful"]
    if sys.argv[1:] not in ([], ["--careful"]):
        sys.exit("usage: bank.py [--careful]")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(BANK)
    print("bank: ready", flush=True)
    balances = {}
    answered = {}  # the careful bank's answers, by transaction number
    while True:
        request, _ = sock.recvfrom(1000)
        number, _, rest = request.decode(errors="replace").partition(" ")
        if careful and number in answered:
            reply = answered[number]
        else:
            reply = f"{number} {answer(balances, rest.split())}".encode()
            if careful:
                answered[number] = reply
        sock.sendto(reply, ROUTER)


if __name__ == "__main__":
    main()
