#!/usr/bin/env python3
"""The Python helper for attacker programs (examples/attacker.py): the
answers it writes for the decisions of a function, its action builders, the
ways it refuses to guess, and the example made with it, run as the adversary
runs it.

    attacker_py_test.py EXAMPLES_DIR
"""
import io
import json
import os
import subprocess
import sys
import textwrap
import unittest

EXAMPLES = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "examples")
sys.path.insert(0, EXAMPLES)
import attacker  # noqa: E402

GREETING = {"hello": "atm-adversary", "version": 1, "seed": 2**64 - 1}


def datagram(i, direction, seq, payload, t=0.5):
    return {"id": i, "dir": direction, "seq": seq, "t": t, "payload": payload.hex()}


def converse(messages, on_datagram, **kwargs):
    """The lines run() writes for these messages, read back as JSON."""
    out = io.StringIO()
    stdin = io.StringIO("".join(json.dumps(m) + "\n" for m in messages))
    attacker.run(on_datagram, stdin=stdin, stdout=out, **kwargs)
    return [json.loads(line) for line in out.getvalue().splitlines()]


class Helper(unittest.TestCase):
    def test_answers_in_turn(self):
        seen = []

        def decide(d):
            seen.append(d)
            return [attacker.forward(d)] if d.dir == attacker.TO_BANK else []

        answers = converse([GREETING, datagram(1, "to-bank", 1, b"\x00hi"),
                            datagram(2, "to-atm", 1, b"")], decide)
        self.assertEqual(answers, [
            {"hello": "attacker", "version": 1},
            {"id": 1, "actions": [{"send": "to-bank"}]},
            {"id": 2, "actions": []},
        ])
        self.assertEqual(seen, [attacker.Datagram(1, "to-bank", 1, 0.5, b"\x00hi"),
                                attacker.Datagram(2, "to-atm", 1, 0.5, b"")])

    def test_greeting_and_wake_ups(self):
        seeds = []

        def hello(seed):
            seeds.append(seed)
            return [attacker.send(attacker.TO_BANK, payload=b"forged"), attacker.wake("w", 1.5)]

        def on_wake(w):
            return [attacker.send(attacker.TO_ATM, of=1, after=0.25)]

        answers = converse([GREETING, {"wake": "w", "t": 1.5}], lambda d: [],
                           on_wake=on_wake, on_hello=hello)
        self.assertEqual(seeds, [2**64 - 1])
        self.assertEqual(answers, [
            {"hello": "attacker", "version": 1,
             "actions": [{"send": "to-bank", "payload": b"forged".hex()},
                         {"wake": "w", "after": 1.5}]},
            {"wake": "w", "actions": [{"send": "to-atm", "of": 1, "after": 0.25}]},
        ])

    def test_actions(self):
        d = attacker.Datagram(3, "to-atm", 2, 0.1, b"ok")
        cases = [
            (attacker.forward(d), {"send": "to-atm"}),
            (attacker.forward(d, after=2), {"send": "to-atm", "after": 2}),
            (attacker.reflect(d), {"send": "to-bank"}),
            (attacker.send("to-bank", of=d), {"send": "to-bank", "of": 3}),
            (attacker.send("to-bank", of=1), {"send": "to-bank", "of": 1}),
            (attacker.send("to-atm", payload=b""), {"send": "to-atm", "payload": ""}),
            (attacker.send("to-atm", payload=bytearray(b"\xff")), {"send": "to-atm", "payload": "ff"}),
            (attacker.wake("later"), {"wake": "later", "after": 0}),
        ]
        for got, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(got, expected)
        self.assertEqual(attacker.other("to-bank"), "to-atm")
        self.assertEqual(attacker.other("to-atm"), "to-bank")

    def test_refuses_to_guess(self):
        # Each of these ends the program with its reason, so that the
        # adversary stops the run rather than guess.
        cases = [
            (lambda: attacker.send("bank"), ValueError),
            (lambda: attacker.send("to-bank", payload=b"x", of=1), ValueError),
            (lambda: converse([GREETING, datagram(1, "to-bank", 1, b"x")], lambda d: None),
             TypeError),
            (lambda: converse([GREETING, {"wake": "w", "t": 1}], lambda d: []), ValueError),
            (lambda: converse([{"hello": "someone"}], lambda d: []), ValueError),
            (lambda: converse([dict(GREETING, version=2)], lambda d: []), ValueError),
            (lambda: converse([GREETING, {"what": 1}], lambda d: []), ValueError),
        ]
        for i, (call, error) in enumerate(cases):
            with self.subTest(case=i):
                self.assertRaises(error, call)

    def run_example(self, name, messages):
        """The example as the adversary runs it: a program of its own, its
        questions on its standard input."""
        text = "".join(json.dumps(m) + "\n" for m in messages)
        done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name)], input=text,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [json.loads(line) for line in done.stdout.splitlines()]

    def test_the_docstrings_example(self):
        doc = attacker.__doc__
        start = doc.index("    import attacker\n")
        end = doc.index("    attacker.run(decide)\n") + len("    attacker.run(decide)\n")
        program = textwrap.dedent(doc[start:end])
        text = "".join(json.dumps(m) + "\n" for m in [
            GREETING, datagram(1, "to-bank", 1, b"1 withdraw 10"), datagram(2, "to-atm", 1, b"10")])
        done = subprocess.run([sys.executable, "-c", program], input=text, capture_output=True,
                              text=True, timeout=60, env=dict(os.environ, PYTHONPATH=EXAMPLES))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([json.loads(line) for line in done.stdout.splitlines()][1:], [
            {"id": 1, "actions": [{"send": "to-bank", "payload": b"1 withdraw 99".hex()}]},
            {"id": 2, "actions": [{"send": "to-atm"}]},
        ])

    def test_forwarding_attacker(self):
        answers = self.run_example("attacker.py", [GREETING, datagram(1, "to-bank", 1, b"a"),
                                                   datagram(2, "to-atm", 1, b"b")])
        self.assertEqual(answers[1:], [{"id": 1, "actions": [{"send": "to-bank"}]},
                                       {"id": 2, "actions": [{"send": "to-atm"}]}])

    def test_rewriting_attacker(self):
        answers = self.run_example("rewriting_attacker.py", [
            GREETING,
            datagram(1, "to-bank", 1, b"7 deposit alice 10"),
            datagram(2, "to-atm", 1, b"7 ok 10"),
            datagram(3, "to-bank", 2, b"8 balance alice"),
        ])
        self.assertEqual(answers, [
            {"hello": "attacker", "version": 1},
            {"id": 1, "actions": [{"send": "to-bank", "payload": b"7 deposit alice 1000".hex()}]},
            {"id": 2, "actions": [{"send": "to-atm"}, {"send": "to-bank"}]},
            {"id": 3, "actions": [{"send": "to-bank"}]},
        ])


if __name__ == "__main__":
    unittest.main()
