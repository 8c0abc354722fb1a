#!/usr/bin/env python3
"""Every example in the README, the docs/ pages and the manual pages, built or
run as written.

Each example is a fenced block of README.md or of a page docs/*.md, or an
.EX/.EE block of a manual page, and is marked with what it is just before it:
an HTML comment <!-- example: KIND ARGS --> in the Markdown, a comment line
.\\" example: KIND ARGS in a page. An example without a mark fails the test,
so that none goes untested by oversight. Examples name the build under test
as build/dev (its programs as build/dev/router and so on), as the README's
commands do: every scratch folder below holds build/dev, a link to that build.
The kinds:

  output [CMD]     what a program prints; with CMD, that command (run with the
                   build's programs on the PATH) must print exactly this
  sh               shell commands, run with bash -e in a private network
                   namespace, in a scratch folder, with the build's programs
                   on the PATH under their installed names (atm-router,
                   atm-peer, atm-adversary, korvane); must exit 0 within a
                   minute
  until-stopped N  commands that run until stopped (a router, tail -f): run
                   like sh for N seconds, must not have failed by then
  terminals        one command per line, each in a terminal of its own:
                   started in order, each once the one before has printed
                   something; the last must exit 0, the others are stopped
  with-router      like sh, with the build's router already running
  c CMD            a C program, written to the file CMD names and built with
                   CMD (plus -Wall -Wextra -Werror) against an install of the
                   build, then run: must exit 0
  c-body PRELUDE   statements of a C11 main(), after the public headers and
                   PRELUDE; built the same way and run
  c-command        a command that builds app.c (a small C11 program using the
                   library), run like c
  cmake            lines of a CMakeLists.txt of another project, after its
                   project() and add_executable(app app.c); configured
                   against the install, built and run
  python-router    a Python program, run beside the build's router and a bank
                   that answers
  ci               the command CI runs (.ci/run must run exactly this)
  check            commands that scripts/check runs, each exactly as written
                   (a line of its own there): the check running them is
                   their run, so they are not run a second time here
  service          commands for a host where the packages are installed:
                   run by the system test, in a booted container
                   (examples.py --service lists them)

Whole workflows, which build presets of their own or run for minutes, run
once per check, from scripts/check (examples.py --workflows), and not inside
the dev build's tests, which they would build or run a second time:

  sh-source [N]    commands run in the source tree, on the host's network
                   (the scripts make namespaces of their own), within N
                   seconds
  sh-copy [N]      the same, in a copy of the source tree's files

  examples.py SOURCE BUILD          run every example but the service ones and
                                    the whole workflows, against BUILD (a
                                    build of the dev preset)
  examples.py --workflows SOURCE    run the whole workflows
  examples.py --service SOURCE      print the service examples, NUL-separated
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The line of scripts/check that runs the whole workflows (see above).
WORKFLOWS_LINE = "python3 tests/docs/examples.py --workflows ."
WORKFLOW_KINDS = ("sh-source", "sh-copy")


def roff_to_text(line):
    """The text a manual page's example line shows."""
    line = re.sub(r"\\f[BIRP]", "", line)
    for roff, text in (("\\-", "-"), ("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", "")):
        line = line.replace(roff, text)
    return line


def readme_examples(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        # A fence may be indented, in a list item; its lines are, as much.
        if lines[i].lstrip().startswith("```"):
            start = i
            indent = len(lines[i]) - len(lines[i].lstrip())
            j = i + 1
            while not lines[j].lstrip().startswith("```"):
                j += 1
            k = start - 1
            while k >= 0 and lines[k].strip() == "":
                k -= 1
            mark = re.match(r"<!-- example: (.*) -->$", lines[k].strip()) if k >= 0 else None
            yield (f"{os.path.basename(path)}:{start + 1}", mark.group(1) if mark else None,
                   "\n".join(x[indent:] for x in lines[start + 1:j]) + "\n")
            i = j + 1
        else:
            i += 1


def man_examples(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        if line.strip() != ".EX":
            continue
        j = i + 1
        while lines[j].strip() != ".EE":
            j += 1
        mark = None
        for k in range(i - 1, max(i - 4, -1), -1):
            m = re.match(r'\.\\" example: (.*)$', lines[k])
            if m:
                mark = m.group(1)
                break
        yield (f"{os.path.basename(path)}:{i + 1}", mark,
               "\n".join(roff_to_text(x) for x in lines[i + 1:j]) + "\n")


def all_examples(source):
    yield from readme_examples(os.path.join(source, "README.md"))
    # The README's long reference moved to pages of docs/, examples and all.
    docs = os.path.join(source, "docs")
    for page in sorted(os.listdir(docs)):
        if page.endswith(".md"):
            yield from readme_examples(os.path.join(docs, page))
    man = os.path.join(source, "man")
    for page in sorted(os.listdir(man)):
        yield from man_examples(os.path.join(man, page))


class Runner:
    def __init__(self, source, build=None):
        """A runner for the examples of source against build, or for the whole
        workflows alone (build None), which make their own builds."""
        self.source = source
        self.build = build
        self.netns_prefix = None
        self.work = tempfile.mkdtemp(prefix="examples.")
        self.env = dict(os.environ)
        # Shell examples get the programs alone, so that one that points
        # pkg-config somewhere runs as it would for a reader.
        self.shell_env = dict(os.environ)
        if build is None:
            return
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        for installed, built in (("atm-router", "router"), ("atm-peer", "peer"),
                                 ("atm-adversary", "adversary"), ("korvane", "korvane")):
            os.symlink(os.path.join(build, built), os.path.join(self.bin, installed))
        # An install of the build into a scratch root, which pkg-config is
        # pointed at as a sysroot, so that the documented commands find it.
        root = os.path.join(self.work, "root")
        subprocess.run(["cmake", "--install", build], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DESTDIR=root))
        pc = subprocess.run(["find", root, "-name", "keyed-storage.pc"],
                            capture_output=True, text=True, check=True).stdout.split()[0]
        self.env["PATH"] = self.bin + ":" + os.environ["PATH"]
        self.shell_env["PATH"] = self.env["PATH"]
        self.env["PKG_CONFIG_PATH"] = os.path.dirname(pc)
        self.env["PKG_CONFIG_SYSROOT_DIR"] = root
        self.env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.dirname(pc))

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def scratch(self):
        folder = tempfile.mkdtemp(dir=self.work)
        if self.build is not None:
            os.mkdir(os.path.join(folder, "build"))
            os.symlink(self.build, os.path.join(folder, "build", "dev"))
        return folder

    def netns(self):
        """The prefix that runs a command in a private network namespace
        (found out once)."""
        if self.netns_prefix is None:
            for flags in (["-n"], ["-rn"]):
                if subprocess.run(["unshare", *flags, "true"],
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    self.netns_prefix = ["unshare", *flags]
                    break
            else:
                raise RuntimeError("no private network namespace here")
        return self.netns_prefix

    def bash(self, script, cwd, seconds=60, until_stopped=False, setup="", netns=True):
        """Runs script with bash, in a private network namespace unless told
        otherwise, with HOME a scratch folder. Returns an error text, or None."""
        full = "set -e\n" + ("ip link set lo up\n" if netns else "") + setup + script
        env = dict(self.shell_env, HOME=self.scratch())
        proc = subprocess.Popen((self.netns() if netns else []) + ["bash", "-c", full], cwd=cwd,
                                env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            if until_stopped:
                return None
            return f"still running after {seconds} s:\n{out}"
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if until_stopped:
            return f"ended (status {proc.returncode}) before it was stopped:\n{out}"
        return None if proc.returncode == 0 else f"exit status {proc.returncode}:\n{out}"

    def check_runs(self, command):
        """Whether scripts/check has command as a line of its own."""
        with open(os.path.join(self.source, "scripts/check"), encoding="utf-8") as f:
            return command in (x.strip() for x in f)

    def router_setup(self, bank=False):
        # Started from a subshell, so that the example's own jobs are %1 on.
        setup = "(atm-router >/dev/null 2>&1 &)\nfor i in $(seq 500); do ss -Hlun | grep -q ':32000 ' && break; sleep 0.01; done\n"
        if bank:
            setup += ("(atm-peer bank --echo 'ok ' --wait forever </dev/null >/dev/null 2>bank.err &)\n"
                      "for i in $(seq 500); do grep -q listening bank.err 2>/dev/null && break; sleep 0.01; done\n")
        return setup

    def terminals(self, text, cwd):
        lines = [x for x in text.split("\n") if x.strip()]
        outs = self.scratch()
        script = ""
        for n, line in enumerate(lines[:-1]):
            out = f"{outs}/t{n}.out"
            # A terminal of its own (script(1) makes one), so that output
            # comes line by line, as a user sees it.
            script += f"script -qfec {shlex.quote(line)} /dev/null >{out} 2>&1 </dev/null &\n"
            script += (f"for i in $(seq 500); do [ -s {out} ] && break; sleep 0.01; done\n"
                       f"[ -s {out} ] || {{ echo 'terminal {n + 1} printed nothing'; exit 1; }}\n")
        script += lines[-1] + "\n"
        return self.bash(script, cwd)

    def c(self, text, command, prelude=None):
        cwd = self.scratch()
        if prelude is not None:
            text = ("#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
                    "#include <util/hash_table.h>\n\n"
                    f"int main(void)\n{{\n{prelude}\n{text}    return 0;\n}}\n")
        name = re.search(r"(\S+\.c)\b", command).group(1)
        with open(os.path.join(cwd, name), "w") as f:
            f.write(text)
        out = re.search(r"-o (\S+)", command)
        program = out.group(1) if out else "a.out"
        build = subprocess.run(["bash", "-c", command + " -Wall -Wextra -Werror"], cwd=cwd,
                               env=self.env, capture_output=True, text=True)
        if build.returncode != 0:
            return f"{command}: status {build.returncode}\n{build.stdout}{build.stderr}"
        run = subprocess.run([os.path.join(cwd, program)], cwd=cwd, env=self.env,
                             capture_output=True, text=True, timeout=30)
        if run.returncode != 0:
            return f"{program}: status {run.returncode}\n{run.stdout}{run.stderr}"
        return None

    def run(self, kind, args, text):
        if kind == "output":
            if not args:
                return None
            got = subprocess.run(shlex.split(args), env=self.env, capture_output=True,
                                 text=True, timeout=30).stdout
            return None if got == text else f"{args} prints:\n{got}"
        if kind == "sh":
            return self.bash(text, self.scratch())
        if kind == "sh-source":
            return self.bash(text, self.source, seconds=int(args or 600), netns=False)
        if kind == "sh-copy":
            copy = self.scratch()
            files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                                    "--exclude-standard"], cwd=self.source, check=True,
                                   capture_output=True).stdout.decode().split("\0")
            for name in filter(None, files):
                os.makedirs(os.path.join(copy, os.path.dirname(name)), exist_ok=True)
                shutil.copy2(os.path.join(self.source, name), os.path.join(copy, name))
            return self.bash(text, copy, seconds=int(args or 900), netns=False)
        if kind == "until-stopped":
            return self.bash(text, self.scratch(), seconds=int(args), until_stopped=True)
        if kind == "terminals":
            return self.terminals(text, self.scratch())
        if kind == "with-router":
            return self.bash(text, self.scratch(), setup=self.router_setup())
        if kind == "c":
            return self.c(text, args)
        if kind == "c-body":
            return self.c(text, "gcc -std=c11 example.c -o example $(pkg-config --cflags --libs keyed-storage)",
                          prelude=args)
        if kind == "c-command":
            return self.c(open(os.path.join(self.source, "tests/consumers/consumer.c")).read(),
                          text.split("#")[0].strip())
        if kind == "cmake":
            cwd = self.scratch()
            shutil.copy(os.path.join(self.source, "tests/consumers/consumer.c"),
                        os.path.join(cwd, "app.c"))
            with open(os.path.join(cwd, "CMakeLists.txt"), "w") as f:
                f.write("cmake_minimum_required(VERSION 3.16)\nproject(app C)\n"
                        "set(CMAKE_C_STANDARD 11)\nadd_executable(app app.c)\n" + text)
            prefix = os.path.dirname(self.env["LD_LIBRARY_PATH"])
            steps = [["cmake", "-S", cwd, "-B", cwd + "/b", f"-DCMAKE_PREFIX_PATH={prefix}"],
                     ["cmake", "--build", cwd + "/b"], [cwd + "/b/app"]]
            for step in steps:
                r = subprocess.run(step, env=self.env, capture_output=True, text=True)
                if r.returncode != 0:
                    return f"{' '.join(step)}: status {r.returncode}\n{r.stdout}{r.stderr}"
            return None
        if kind == "check":
            for line in text.split("\n"):
                command = line.split("#")[0].strip()
                if command and not self.check_runs(command):
                    return f"scripts/check does not run {command}"
            return None
        if kind == "python-router":
            cwd = self.scratch()
            with open(os.path.join(cwd, "example.py"), "w") as f:
                f.write(text)
            return self.bash("timeout 10 python3 example.py\n", cwd,
                             setup=self.router_setup(bank=True))
        if kind == "ci":
            ci = open(os.path.join(self.source, ".ci/run")).read()
            command = text.split("#")[0].strip()
            return None if re.search(rf"^exec {re.escape(command)}$", ci, re.M) else \
                f".ci/run does not run {command}"
        return f"unknown kind {kind}"


def main():
    if sys.argv[1] == "--service":
        for where, mark, text in all_examples(sys.argv[2]):
            if mark and mark.split()[0] == "service":
                sys.stdout.write(f"# {where}\n{text}\0")
        return 0
    workflows = sys.argv[1] == "--workflows"
    if workflows:
        runner = Runner(os.path.realpath(sys.argv[2]))
    else:
        runner = Runner(*(os.path.realpath(x) for x in sys.argv[1:3]))
    failed = 0
    try:
        for where, mark, text in all_examples(runner.source):
            if mark is None:
                print(f"FAIL  {where}: no example mark before it")
                failed += 1
                continue
            kind, _, args = mark.partition(" ")
            if kind == "service":
                print(f"--    {where}: service (run by the system test)")
                continue
            if (kind in WORKFLOW_KINDS) != workflows:
                if workflows:
                    continue
                # Run by scripts/check alone; a check that no longer ran them
                # would leave them untested.
                if runner.check_runs(WORKFLOWS_LINE):
                    print(f"--    {where}: {kind} (run by scripts/check: {WORKFLOWS_LINE})")
                else:
                    print(f"FAIL  {where}: {kind}: scripts/check does not run {WORKFLOWS_LINE}")
                    failed += 1
                continue
            start = time.monotonic()
            error = runner.run(kind, args.strip(), text)
            took = time.monotonic() - start
            if error:
                print(f"FAIL  {where}: {kind}\n{text}---\n{error}")
                failed += 1
            else:
                print(f"ok    {where}: {kind} ({took:.1f} s)", flush=True)
    finally:
        runner.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
