#!/usr/bin/env python3
"""An attacker program for `atm-adversary --attacker`, as a function from a
datagram to actions (standard library only). The adversary and the program
talk in JSON lines on its standard input and output; this module speaks
that protocol (version 1, atm-adversary-attacker(7)) so that an attacker is
just its decisions:

    import attacker

    def decide(d):
        if d.dir == attacker.TO_BANK and b"withdraw" in d.payload:
            return [attacker.send(attacker.TO_BANK, payload=d.payload.replace(b"10", b"99"))]
        return [attacker.forward(d)]

    attacker.run(decide)

Each datagram `d` has `d.id` (from 1, both directions), `d.dir` ("to-bank"
or "to-atm"), `d.seq` (its number in its direction), `d.t` (seconds since
the first datagram) and `d.payload` (bytes). The function returns a list of
actions, built with:

    send(to, payload=None, of=None, after=None)   bytes towards `to`: the
                           datagram's own, `payload`, or those of datagram `of`
    forward(d, after=None) d's bytes on their way
    reflect(d, after=None) d's bytes back to its sender
    wake(tag, after=0)     a wake-up, given to on_wake(w) with w.tag and w.t

and an empty list drops the datagram. `after` is in seconds. run() also takes
on_hello(seed), whose actions go with the greeting's answer (before any
datagram: sends there need `payload`), and returns when the adversary stops.
Anything that goes wrong (a function returning something other than a list,
an exception) ends the program with its reason on standard error, and the
adversary then stops the run: it fails closed.

Run by itself, the module is the attacker that forwards everything.
"""
import collections
import json
import sys

VERSION = 1
TO_BANK = "to-bank"
TO_ATM = "to-atm"

Datagram = collections.namedtuple("Datagram", "id dir seq t payload")
Wake = collections.namedtuple("Wake", "tag t")


def other(direction):
    """The other direction: where a datagram's sender is."""
    if direction not in (TO_BANK, TO_ATM):
        raise ValueError(f"not a direction: {direction!r}")
    return TO_ATM if direction == TO_BANK else TO_BANK


def send(to, payload=None, of=None, after=None):
    """A send towards `to` ("to-bank" or "to-atm"): the datagram answered,
    or the bytes `payload`, or those of the earlier datagram with id `of`
    (a Datagram or its id), `after` seconds later."""
    other(to)
    action = {"send": to}
    if payload is not None and of is not None:
        raise ValueError("a send takes payload or of, not both")
    if payload is not None:
        action["payload"] = bytes(payload).hex()
    if of is not None:
        action["of"] = of.id if isinstance(of, Datagram) else int(of)
    if after is not None:
        action["after"] = after
    return action


def forward(d, after=None):
    """d's bytes on their way, `after` seconds later."""
    return send(d.dir, after=after)


def reflect(d, after=None):
    """d's bytes back to the side that sent them."""
    return send(other(d.dir), after=after)


def wake(tag, after=0):
    """A wake-up `after` seconds from now, handed to on_wake with `tag`."""
    return {"wake": tag, "after": after}


def _actions(result, what):
    if not isinstance(result, list):
        raise TypeError(f"the attacker's answer to {what} is {result!r}, not a list of actions")
    return result


def _write(out, message):
    out.write(json.dumps(message) + "\n")
    out.flush()


def run(on_datagram, on_wake=None, on_hello=None, stdin=None, stdout=None):
    """Speaks the protocol on stdin and stdout (the process's by default)
    until the adversary closes stdin."""
    stdin = stdin if stdin is not None else sys.stdin
    stdout = stdout if stdout is not None else sys.stdout
    hello = json.loads(stdin.readline() or "null")
    if not isinstance(hello, dict) or hello.get("hello") != "atm-adversary":
        raise ValueError(f"expected the adversary's greeting, got {hello!r}")
    if hello.get("version") != VERSION:
        raise ValueError(f"the adversary speaks version {hello.get('version')}, not {VERSION}")
    answer = {"hello": "attacker", "version": VERSION}
    if on_hello is not None:
        answer["actions"] = _actions(on_hello(hello["seed"]), "the greeting")
    _write(stdout, answer)
    for line in stdin:
        message = json.loads(line)
        if "id" in message:
            d = Datagram(message["id"], message["dir"], message["seq"], message["t"],
                         bytes.fromhex(message["payload"]))
            _write(stdout, {"id": d.id, "actions": _actions(on_datagram(d), f"datagram {d.id}")})
        elif "wake" in message:
            if on_wake is None:
                raise ValueError(f"a wake-up {message['wake']!r} came, and there is no on_wake")
            w = Wake(message["wake"], message["t"])
            _write(stdout, {"wake": w.tag, "actions": _actions(on_wake(w), f"wake-up {w.tag!r}")})
        else:
            raise ValueError(f"expected a datagram or a wake-up, got {message!r}")


if __name__ == "__main__":
    run(lambda d: [forward(d)])
