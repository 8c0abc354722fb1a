#!/usr/bin/env python3
"""An attacker program made with attacker.py, for
`atm-adversary --attacker 'python3 rewriting_attacker.py'`: every deposit on
its way to the bank is rewritten to one of 1000, and every answer of the
bank is sent back to the bank as well. A bank that checks what it is sent
(a MAC over the request and its direction) refuses both."""
import re

import attacker


def decide(d):
    if d.dir == attacker.TO_BANK:
        forged = re.sub(rb"^(\d+ deposit \S+) \d+$", rb"\1 1000", d.payload)
        if forged != d.payload:
            return [attacker.send(attacker.TO_BANK, payload=forged)]
        return [attacker.forward(d)]
    return [attacker.forward(d), attacker.reflect(d)]


if __name__ == "__main__":
    attacker.run(decide)
