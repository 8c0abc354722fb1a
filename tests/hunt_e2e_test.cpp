// The built adversary's hunt against the example ATM session (examples/)
// with the naive and the careful bank, against a command that hangs, and on
// a host that gives it no network namespaces.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

constexpr Millis HUNT_BOUND = 240000ms;  // a whole hunt, shrinking included

struct Hunted {
    int status;
    std::string out;
    std::string err;
};

Hunted hunt(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {},
            Out out = Out::pipe)
{
    std::vector<std::string> argv = wrapper;
    argv.push_back(ADVERSARY_PATH);
    argv.push_back("hunt");
    argv.insert(argv.end(), args.begin(), args.end());
    ProcPtr p = proc_start(argv, out);
    if (p == nullptr)
        return {-1, "", "cannot start"};
    const int status = proc_wait_exit(p, HUNT_BOUND);
    return {status, proc_out(p), proc_err(p)};
}

std::string session()
{
    return std::string(EXAMPLES_DIR) + "/atm_session.py";
}

std::string read_text(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What follows `prefix` on the line that starts with it, or "".
std::string line_after(const std::string& text, const std::string& prefix)
{
    for (const std::string& line : lines_of(text))
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return "";
}

// A scratch folder that is the current one while it lives.
struct Scratch {
    std::string path;
    std::string was;
    Scratch()
    {
        char tmpl[] = "/tmp/hunt_test.XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "";
        char cwd[4096];
        was = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~Scratch()
    {
        if (chdir(was.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << was;
        run_command({"rm", "-rf", path});
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

std::vector<std::string> folder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Processes anywhere on the host that run `sleep SECONDS`.
int sleeping(const std::string& seconds)
{
    int count = 0;
    for (const std::string& pid : folder("/proc"))
        if (pid.find_first_not_of("0123456789") == std::string::npos &&
            read_text("/proc/" + pid + "/cmdline") == std::string("sleep\0", 6) + seconds + '\0')
            count++;
    return count;
}

// The naive bank pays a retried deposit twice: hunt finds it with a fixed
// seed, shrinks it to the one lost answer that causes it, writes its files
// into a new folder of the current one, and the command it prints repeats it.
TEST(Hunt, FindsAndShrinksTheNaiveBanksDoublePayment)
{
    Scratch scratch;
    const Hunted h =
        hunt({"--runs", "200", "--seed", "1", "loss", "10%", "--", PYTHON3_PATH, session()});
    ASSERT_EQ(h.status, 1) << h.out << h.err;
    EXPECT_NE(h.out.find("hunt: seed 1 (the same hunt again: --seed 1)\n"), std::string::npos)
        << h.out;
    // One line per run on a pipe, the failing one last, before the shrinking.
    EXPECT_NE(h.out.find("run 1 of 200 (seed "), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("failed: exit status 1 after"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("shrinking, step 1: "), std::string::npos) << h.out;

    const std::string needs = line_after(h.out, "hunt: the failure needs ");
    EXPECT_EQ(needs.rfind("1 of its ", 0), 0U) << h.out;
    const std::string dir = line_after(h.out, "hunt: in ");
    ASSERT_EQ(dir.rfind("hunt-1: fates.txt (the script)", 0), 0U) << h.out;
    EXPECT_EQ(folder("hunt-1"),
              (std::vector<std::string>{"chart.html", "command.out", "datagrams.pcap",
                                        "fates.jsonl", "fates.txt", "repeat"}));
    EXPECT_NE(dir.find(", chart.html (the run's chart)"), std::string::npos) << h.out;
    // The chart names the failing run, its seed and the kept script, not a
    // scratch file of the shrinking.
    const std::string chart = read_text("hunt-1/chart.html");
    EXPECT_NE(chart.find("<svg id=\"chart\""), std::string::npos);
    const std::string failing = line_after(h.out, "hunt: run ");
    const std::string run = failing.substr(0, failing.find(' '));
    const size_t seed_at = failing.find("(seed ") + 6;
    const std::string seed = failing.substr(seed_at, failing.find(')') - seed_at);
    EXPECT_NE(chart.find("run " + run + " of the hunt with seed 1"), std::string::npos) << failing;
    EXPECT_NE(chart.find("<code id=\"seed\">" + seed + "</code>"), std::string::npos) << seed;
    EXPECT_NE(chart.find("<code id=\"script\">hunt-1/fates.txt</code>"), std::string::npos);
    // The cause: an answer to a deposit lost on its way to the ATM.
    const std::vector<std::string> script = lines_of(read_text("hunt-1/fates.txt"));
    ASSERT_EQ(script.size(), 1U) << read_text("hunt-1/fates.txt");
    EXPECT_EQ(script[0].rfind("to-atm #", 0), 0U) << script[0];
    EXPECT_NE(script[0].find(": dropped"), std::string::npos) << script[0];
    EXPECT_NE(h.out.find("\n  " + script[0] + "\n"), std::string::npos) << h.out;
    EXPECT_NE(read_text("hunt-1/command.out").find("atm: the balance is ok 60, expected ok 50"),
              std::string::npos)
        << read_text("hunt-1/command.out");
    const std::string pcap = read_text("hunt-1/datagrams.pcap");
    ASSERT_GE(pcap.size(), 24U);
    EXPECT_EQ(pcap.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4)) << "a pcap savefile";
    EXPECT_NE(read_text("hunt-1/fates.jsonl").find("\"dropped\""), std::string::npos);

    // The repeat script, and the printed command, repeat the failure from
    // its script alone.
    EXPECT_EQ(line_after(h.out, "hunt: the same failure again: "), "./hunt-1/repeat");
    const std::string again = line_after(h.out, "hunt: its command: ");
    EXPECT_EQ(again.rfind(std::string(ADVERSARY_PATH) + " hunt --script hunt-1/fates.txt -- ", 0),
              0U)
        << again;
    ProcPtr p = proc_start({"./hunt-1/repeat"}, Out::pipe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(proc_wait_exit(p, HUNT_BOUND), 1) << proc_out(p) << proc_err(p);
    EXPECT_NE(proc_out(p).find("hunt: the failure needs 1 of its 1 fate:\n  " + script[0] + "\n"),
              std::string::npos)
        << proc_out(p);
    EXPECT_NE(proc_out(p).find("hunt: in hunt-2: "), std::string::npos) << proc_out(p);
}

// The failure reported depends on the seed alone: with one run at a time
// or many side by side, the same run fails, with the same seed, the same
// lines before it and the same kept fates.
TEST(Hunt, JobsDoNotChangeTheFailureFound)
{
    Scratch scratch;
    std::vector<std::string> found;
    std::vector<std::string> scripts;
    std::vector<std::string> runs;
    // One at a time, three, and the default (four per processor).
    for (const char* jobs : {"1", "3", ""}) {
        SCOPED_TRACE(jobs);
        const std::string out = std::string("jobs-") + jobs;
        std::vector<std::string> args{"--runs", "60",  "--seed", "3",          "--out",  out,
                                      "loss",   "10%", "--",     PYTHON3_PATH, session()};
        if (*jobs != '\0')
            args.insert(args.begin(), {"--jobs", jobs});
        const Hunted h = hunt(args);
        ASSERT_EQ(h.status, 1) << h.out << h.err;
        const std::string failing = line_after(h.out, "hunt: run ");
        found.push_back(failing.substr(0, failing.find(')')));
        scripts.push_back(read_text(out + "/fates.txt"));
        // The run lines, without their times.
        std::string lines;
        for (const std::string& line : lines_of(h.out))
            if (line.rfind("run ", 0) == 0)
                lines += line.substr(0, line.find(": ")) + "\n";
        runs.push_back(lines);
        EXPECT_EQ(folder(".").size(), found.size()) << "nothing but the out folders";
    }
    for (size_t i = 1; i < found.size(); i++) {
        EXPECT_EQ(found[i], found[0]);
        EXPECT_EQ(scripts[i], scripts[0]);
        EXPECT_EQ(runs[i], runs[0]);
    }
}

// --for: runs until the time is spent, then the verdict of a hunt whose runs
// all passed, with a progress line on a pipe meanwhile; --runs still caps.
TEST(Hunt, ForSpendsTheTimeGiven)
{
    Scratch scratch;
    const auto start = std::chrono::steady_clock::now();
    const Hunted h = hunt({"--for", "6s", "--jobs", "2", "--", "sleep", "0.5"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    const auto budget = std::chrono::seconds(6);
    EXPECT_GE(took, budget);
    EXPECT_LT(took, budget + WAIT) << "runs under way at the end do not count, and are stopped";
    const std::string passed = line_after(h.out, "hunt: all ");
    EXPECT_NE(passed.find(" runs passed in the time given (--for 6s)"), std::string::npos) << h.out;
    EXPECT_GE(std::stoi(passed), 8) << h.out;
    EXPECT_NE(h.out.find(" runs done, 0 failures, "), std::string::npos) << h.out;
    EXPECT_NE(h.out.find(" runs/s, about "), std::string::npos) << h.out;
    EXPECT_TRUE(folder(".").empty());

    const Hunted capped = hunt({"--for", "1h", "--runs", "3", "--", "true"});
    EXPECT_EQ(capped.status, 0) << capped.out << capped.err;
    EXPECT_NE(capped.out.find("hunt: all 3 runs passed\n"), std::string::npos) << capped.out;
}

// The JUnit report, read back with Python's XML parser: one test case per
// run up to the failing one, named with its seed; the failure carries the
// kept fates and the command's output; the shrinking's runs are no cases.
TEST(Hunt, JunitReportsEachRun)
{
    Scratch scratch;
    const Hunted h = hunt({"--runs", "200", "--seed", "1", "--junit", "report.xml", "--out",
                           "found", "loss", "10%", "--", PYTHON3_PATH, session()});
    ASSERT_EQ(h.status, 1) << h.out << h.err;
    const char* reader =
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "assert root.tag == 'testsuites', root.tag\n"
        "suite = root.find('testsuite')\n"
        "for a in ('name', 'tests', 'failures', 'errors', 'time', 'timestamp', 'hostname'):\n"
        "    assert suite.get(a) is not None, a\n"
        "assert [c.tag for c in suite][0] == 'properties'\n"
        "assert [c.tag for c in suite][-2:] == ['system-out', 'system-err']\n"
        "props = {p.get('name'): p.get('value') for p in suite.find('properties')}\n"
        "print('seed', props['seed'])\n"
        "print('impairments', props['impairments'])\n"
        "print('tests', suite.get('tests'), 'failures', suite.get('failures'))\n"
        "for case in suite.findall('testcase'):\n"
        "    float(case.get('time'))\n"
        "    f = case.find('failure')\n"
        "    print(case.get('name'), 'failed' if f is not None else 'passed')\n"
        "    if f is not None:\n"
        "        print('message', f.get('message'))\n"
        "        print('text', f.text.splitlines()[1].strip())\n"
        "        print('out', case.find('system-out').text.strip().splitlines()[-1])\n";
    ProcPtr p = proc_start({PYTHON3_PATH, "-c", reader, "report.xml"}, Out::pipe);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(proc_wait_exit(p), 0) << proc_err(p) << read_text("report.xml");
    const std::vector<std::string> got = lines_of(proc_out(p));
    const std::string failing = line_after(h.out, "hunt: run ");
    const unsigned run = static_cast<unsigned>(std::stoul(failing));
    ASSERT_EQ(got.size(), 3 + run + 3) << proc_out(p);
    EXPECT_EQ(got[0], "seed 1");
    EXPECT_EQ(got[1], "impairments loss 10%");
    EXPECT_EQ(got[2], "tests " + std::to_string(run) + " failures 1");
    for (unsigned i = 1; i <= run; i++) {
        const std::string& line = got[2 + i];
        EXPECT_EQ(line.rfind("run " + std::to_string(i) + " (seed ", 0), 0U) << line;
        const std::string seed =
            line.substr(line.find(" (seed "), line.find(')') - line.find(" ("));
        EXPECT_NE(h.out.find("run " + std::to_string(i) + " of 200" + seed + ")"),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), i == run ? "failed" : "passed") << line;
    }
    EXPECT_EQ(got[3 + run],
              "message run " + std::to_string(run) + " " + failing.substr(failing.find(") ") + 2))
        << got[3 + run];
    EXPECT_EQ(got[4 + run], "text " + lines_of(read_text("found/fates.txt"))[0]);
    EXPECT_EQ(got[5 + run], "out atm: the balance is ok 60, expected ok 50");

    // A passing hunt's report: its cases, no failure.
    const Hunted ok = hunt({"--runs", "4", "--junit", "pass.xml", "--", "true"});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    ProcPtr q = proc_start({PYTHON3_PATH, "-c", reader, "pass.xml"}, Out::pipe);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(proc_wait_exit(q), 0) << proc_err(q) << read_text("pass.xml");
    EXPECT_NE(proc_out(q).find("tests 4 failures 0\nrun 1 (seed "), std::string::npos)
        << proc_out(q);
    EXPECT_EQ(folder("."), (std::vector<std::string>{"found", "pass.xml", "report.xml"}));
}

// The repeat script brings back what the failure needed, the user's own
// variables included, wherever it is run from and whatever is in the
// environment of whoever runs it.
TEST(Hunt, RepeatCarriesTheEnvironmentAndTheFolder)
{
    Scratch scratch;
    const Hunted h = hunt({"--runs", "2", "--timeout", "1234.5678s", "--out", "found", "--", "sh",
                           "-c", "test \"$PLAIN\" != 1 || test -e marker"},
                          {"env", "PLAIN=1"});
    ASSERT_EQ(h.status, 1) << h.out << h.err;
    EXPECT_NE(h.out.find(" hunt --script found/fates.txt --timeout 1234.5678s -- sh -c "),
              std::string::npos)
        << h.out;
    // Elsewhere, without PLAIN: the script goes back to the folder and the
    // variable, and fails again.
    ProcPtr p = proc_start(
        {"env", "-u", "PLAIN", "sh", "-c", "cd / && exec \"$0\"", scratch.path + "/found/repeat"},
        Out::pipe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(proc_wait_exit(p, HUNT_BOUND), 1) << proc_out(p) << proc_err(p);
    EXPECT_NE(proc_out(p).find("hunt: in hunt-1: "), std::string::npos) << proc_out(p);
    // Where the folder differs, so does the outcome: the folder counts.
    std::ofstream("marker") << "";
    ProcPtr q = proc_start({"./found/repeat"}, Out::pipe);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(proc_wait_exit(q, HUNT_BOUND), 0) << proc_out(q) << proc_err(q);
}

// Descriptors that hunt inherits do not reach the command (nor the
// adversary, started the same way).
TEST(Hunt, InheritedDescriptorsStayWithTheHunt)
{
    Scratch scratch;
    const std::string hunt_cmd =
        std::string(ADVERSARY_PATH) + " hunt --runs 2 -- sh -c 'test ! -e /proc/self/fd/7'";
    ProcPtr p = proc_start({"sh", "-c", "exec 7</dev/null; " + hunt_cmd}, Out::pipe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(proc_wait_exit(p, HUNT_BOUND), 0) << proc_out(p) << proc_err(p);
}

// A closed standard output stops a hunt as a signal does: 141 and a line on
// standard error, its runs and scratch folder gone. For the adversary and
// its chart it is a write that fails, as on a full disk: a line that says
// so, and status 1.
TEST(Hunt, AClosedOutputStopsTheHunt)
{
    Scratch scratch;
    ASSERT_EQ(mkdir("tmp", 0777), 0);
    const std::string tmp = scratch.path + "/tmp";
    const std::string closed = "TMPDIR=\"$1\" \"$2\" hunt --runs 50 --jobs 2 -- sleep 0.3 2>err | "
                               "head -1 >/dev/null; echo \"${PIPESTATUS[0]}\"";
    ProcPtr p = proc_start({"bash", "-c", closed, "bash", tmp, ADVERSARY_PATH}, Out::pipe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(proc_wait_exit(p, HUNT_BOUND), 0) << proc_err(p);
    EXPECT_EQ(proc_out(p), "141\n");
    EXPECT_EQ(read_text("err"), "adversary hunt: standard output was closed: the hunt stopped\n");
    EXPECT_TRUE(folder("tmp").empty()) << "no scratch folder left";
    EXPECT_EQ(folder("."), (std::vector<std::string>{"err", "tmp"})) << "no out folder left";

    // The adversary and its chart: a write that fails, with its reason, and
    // status 1. Their standard output is a pipe whose reader is gone.
    const Hunted f = hunt({"--runs", "1", "--out", "found", "--", "false"});
    ASSERT_EQ(f.status, 1) << f.out << f.err;
    const char* closed_output =
        "import os, signal, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "if sys.argv[1] == 'chart':\n"
        "    p = subprocess.run([sys.argv[2], 'chart', 'found/fates.jsonl'], stdout=w,\n"
        "                       stderr=subprocess.PIPE, text=True, timeout=10)\n"
        "    print(p.returncode, p.stderr, end='')\n"
        "    sys.exit()\n"
        "p = subprocess.Popen([sys.argv[2]], stdout=w, stderr=subprocess.PIPE, text=True)\n"
        "p.stderr.readline()  # its seed: the port is bound\n"
        "subprocess.run([sys.argv[3]], timeout=10)\n"
        "p.send_signal(signal.SIGTERM)\n"
        "print(p.wait(timeout=10), p.stderr.read(), end='')\n";
    ProcPtr chart =
        proc_start({PYTHON3_PATH, "-c", closed_output, "chart", ADVERSARY_PATH}, Out::pipe);
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(proc_wait_exit(chart), 0) << proc_err(chart);
    EXPECT_EQ(proc_out(chart), "1 adversary chart: cannot write standard output: Broken pipe\n");
    if (find_program("unshare").empty() || !run_command({"unshare", "-rn", "true"}))
        GTEST_SKIP() << "no namespace for the adversary's port";
    ProcPtr adversary =
        proc_start({"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh",
                    PYTHON3_PATH, "-c", closed_output, "relay", ADVERSARY_PATH, EARLY_SESSION_PATH},
                   Out::pipe);
    ASSERT_NE(adversary, nullptr);
    EXPECT_EQ(proc_wait_exit(adversary, 20000ms), 0) << proc_err(adversary);
    EXPECT_NE(proc_out(adversary).find("adversary: cannot write standard output: Broken pipe\n"),
              std::string::npos)
        << proc_out(adversary);
    EXPECT_EQ(proc_out(adversary).rfind("1 ", 0), 0U) << proc_out(adversary);
}

// A full device: a full TMPDIR stops the hunt with its reason, and a full
// out folder leaves no fates.txt cut short or empty (which would read as
// "forward everything"). The device is a small tmpfs filled up, mounted in a
// mount namespace of the test's own.
TEST(Hunt, AFullDiskSaysSoAndLeavesNoHalfWrittenScript)
{
    if (find_program("unshare").empty() || !run_command({"unshare", "-rm", "true"}))
        GTEST_SKIP() << "no user and mount namespaces to mount a small tmpfs in";
    Scratch scratch;
    ASSERT_EQ(mkdir("full", 0777), 0);
    const std::string fill =
        "mount -t tmpfs -o size=64k tmpfs full && { head -c 1M /dev/zero >full/fill; true; } && "
        "exec \"$@\"";
    const std::vector<std::string> full_device{"unshare", "-rm", "sh", "-c", fill, "sh"};
    std::vector<std::string> in_tmp = full_device;
    in_tmp.insert(in_tmp.end(), {"env", "TMPDIR=full"});
    const Hunted t = hunt({"--runs", "1", "--", "false"}, in_tmp);
    EXPECT_EQ(t.status, 3) << t.out << t.err;
    EXPECT_NE(t.err.find("whose device is full (No space left on device)"), std::string::npos)
        << t.err;

    const Hunted o = hunt(
        {"--runs", "1", "--out", "full/found", "to-bank", "loss", "100%", "--", EARLY_SESSION_PATH},
        full_device);
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    EXPECT_NE(o.err.find("cannot write full/found/fates.txt: No space left on device"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(folder("full").empty()) << "the mount went with its namespace";
    EXPECT_TRUE(folder(".") == std::vector<std::string>{"full"});
}

TEST(Hunt, PassesTheCarefulBank)
{
    Scratch scratch;
    const Hunted h = hunt(
        {"--runs", "20", "--seed", "1", "loss", "10%", "--", PYTHON3_PATH, session(), "--careful"});
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_NE(h.out.find("hunt: all 20 runs passed\n"), std::string::npos) << h.out;
    const std::vector<std::string> lines = lines_of(h.out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("run ", 0) == 0; }),
              20)
        << "a line per run:\n"
        << h.out;
    EXPECT_TRUE(folder(".").empty()) << "nothing written without a failure";
}

// A session that sends its first datagram the moment it starts, before the
// adversary can have read anything: the datagram waits in the relay's
// queue, filtered as the router filters it, and is relayed, in every run,
// for root and for a user without privileges alike.
TEST(Hunt, ASessionThatSendsAtOncePassesEveryRun)
{
    std::vector<std::vector<std::string>> users{{}};
    if (getuid() == 0 && !find_program("setpriv").empty() &&
        run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare",
                     "-rn", "true"}))
        users.push_back({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    for (const std::vector<std::string>& wrapper : users) {
        SCOPED_TRACE(wrapper.empty() ? "as this user" : "as nobody");
        Scratch scratch;
        ASSERT_EQ(chmod(scratch.path.c_str(), 0777), 0);
        const Hunted h = hunt({"--runs", "40", "--seed", "7", "--", EARLY_SESSION_PATH}, wrapper);
        EXPECT_EQ(h.status, 0) << h.out << h.err;
        EXPECT_NE(h.out.find("hunt: all 40 runs passed\n"), std::string::npos) << h.out;
    }
}

// COMMAND learns its run's number and seed, the seeds that the run lines
// print; a terminal gets one progress line, rewritten, instead of a line
// per run.
TEST(Hunt, GivesEachRunItsNumberAndSeed)
{
    Scratch scratch;
    const char* note = "echo \"$HUNT_RUN ${HUNT_SEED-none} $(readlink /proc/self/fd/0)\" >>\"$0\"";
    const Hunted h = hunt({"--runs", "3", "--seed", "5", "--", "sh", "-c", note, "seen"});
    ASSERT_EQ(h.status, 0) << h.out << h.err;
    // Runs go side by side: they end in any order.
    std::vector<std::string> seen = lines_of(read_text("seen"));
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 3U);
    for (size_t i = 0; i < seen.size(); i++) {
        std::istringstream words(seen[i]);
        std::string number, seed, input;
        words >> number >> seed >> input;
        const std::string run = std::to_string(i + 1);
        EXPECT_EQ(number, run);
        EXPECT_EQ(input, "/dev/null");
        std::string line = "run ";
        line += run;
        line += " of 3 (seed ";
        line += seed;
        line += "): passed in ";
        EXPECT_NE(h.out.find(line), std::string::npos) << seen[i] << "\n" << h.out;
    }
    EXPECT_NE(seen[0], seen[1]);

    // Runs that follow a script alone have no seed.
    std::ofstream("script") << "to-bank #1: dropped\n";
    const Hunted s = hunt({"--script", "script", "--", "sh", "-c", note, "seen-scripted"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_EQ(read_text("seen-scripted"), "1 none /dev/null\n");
    EXPECT_EQ(s.out, "run 1 of 1: passed in " + line_after(s.out, "run 1 of 1: passed in ") +
                         "\nhunt: all 1 runs passed\n");

    const Hunted t = hunt({"--runs", "3", "--seed", "5", "--", "true"}, {}, Out::pty);
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("\r\033[K3 of 3 runs done, 0 failures, "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(" runs/s, about 0s left"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("(seed "), std::string::npos) << "no line per run on a terminal:\n"
                                                       << t.out;
    EXPECT_NE(t.out.find("hunt: all 3 runs passed"), std::string::npos) << t.out;
}

// A command still running at the timeout fails its run and is killed, with
// what it started, even in a session of its own.
TEST(Hunt, KillsACommandThatOutlivesTheTimeout)
{
    Scratch scratch;
    const Hunted h = hunt({"--runs", "3", "--timeout", "300ms", "--out", "found", "--", "sh", "-c",
                           "setsid sleep 31.4159 & sleep 27.1828"});
    EXPECT_EQ(h.status, 1) << h.out << h.err;
    EXPECT_NE(h.out.find("run 1 of 3 (seed "), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("timed out after 0.3"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("run 2 of 3"), std::string::npos) << "it stops at the first failure";
    EXPECT_NE(h.out.find("needs none of its 0 fates"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("--timeout 300ms -- sh -c 'setsid sleep 31.4159 & sleep 27.1828'\n"),
              std::string::npos)
        << h.out;
    EXPECT_EQ(folder("found"),
              (std::vector<std::string>{"chart.html", "command.out", "datagrams.pcap",
                                        "fates.jsonl", "fates.txt", "repeat"}));
    EXPECT_EQ(sleeping("31.4159"), 0);
    EXPECT_EQ(sleeping("27.1828"), 0);
}

// Interrupted in the middle of a run, hunt ends the run, what its command
// started included, and exits 128 + the signal.
// Starts a hunt (under `wrapper`) whose command sleeps `a` seconds in a
// session of its own and `b` in its own group, signals the hunt once both
// sleep, and checks that the hunt exits 128 + sig with neither left.
void interrupt(const std::vector<std::string>& wrapper, int sig, const std::string& a,
               const std::string& b)
{
    SCOPED_TRACE(strsignal(sig));
    Scratch scratch;
    std::string script = "setsid sleep ";
    script += a;
    script += " & sleep ";
    script += b;
    // Its scratch folder too goes here, where nothing may be left.
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {"env", "TMPDIR=" + scratch.path, ADVERSARY_PATH, "hunt", "--runs", "3",
                             "--", "sh", "-c", script});
    ProcPtr p = proc_start(argv, Out::pipe);
    ASSERT_NE(p, nullptr);
    const auto until = std::chrono::steady_clock::now() + WAIT;
    // Without namespaces the runs go one at a time; with them, side by side.
    const int runs = wrapper.empty() ? 3 : 1;
    while (sleeping(a) + sleeping(b) < 2 * runs && std::chrono::steady_clock::now() < until)
        usleep(10000);
    ASSERT_EQ(sleeping(a), runs) << proc_out(p) << proc_err(p);
    kill(p->pid, sig);
    EXPECT_EQ(proc_wait_exit(p), 128 + sig);
    EXPECT_NE(proc_err(p).find("adversary hunt: run 1: interrupted"), std::string::npos)
        << proc_err(p);
    EXPECT_EQ(sleeping(a), 0);
    EXPECT_EQ(sleeping(b), 0);
    EXPECT_TRUE(folder(".").empty());
}

TEST(Hunt, InterruptedEndsItsRun)
{
    for (int sig : {SIGINT, SIGTERM})
        interrupt({}, sig, "31.4160", "27.1829");
}

// --keep's lines are in every run and never shrunk away, and an attack
// with random loss beside it ends with the attack and only the loss that it
// needs: none when the attack alone (a deposit replayed to the naive bank)
// is enough; the one lost answer when the kept line alone (a short delay)
// harms nothing. The failure's script holds the kept lines first, and its
// repeat, which gives --keep again, fails the same way.
TEST(Hunt, KeepHoldsTheAttackThroughTheShrinking)
{
    struct Case {
        const char* name;
        const char* keep;
        const char* seed;
        const char* needs;       // what follows "hunt: " on the verdict's line
        const char* also_needs;  // the start of the one random fate kept, or ""
    };
    const Case cases[] = {
        {"replay", "# the attack\nto-bank #3: forwarded, replayed #1\n\n", "3",
         "the command fails with the fates of --keep alone: the failure needs none of its ", ""},
        {"delay", "to-atm #1: forwarded, delayed 1 ms\n", "1", "the failure needs 1 of its ",
         "to-atm #"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::ofstream("attack.txt") << c.keep;
        const Hunted h = hunt({"--runs", "50", "--seed", c.seed, "--keep", "attack.txt", "loss",
                               "10%", "--", PYTHON3_PATH, session()});
        ASSERT_EQ(h.status, 1) << h.out << h.err;
        const std::string verdict = line_after(h.out, "hunt: ");
        const std::vector<std::string> out = lines_of(h.out);
        const auto at = std::find_if(out.begin(), out.end(), [&](const std::string& l) {
            return l.rfind("hunt: the ", 0) == 0;
        });
        ASSERT_NE(at, out.end()) << h.out;
        EXPECT_EQ(at->rfind(std::string("hunt: ") + c.needs, 0), 0U) << *at;
        // The kept line, as the user wrote it, without the comment or blank.
        const std::string kept = lines_of(c.keep)[c.keep[0] == '#' ? 1 : 0];
        const std::vector<std::string> script = lines_of(read_text("hunt-1/fates.txt"));
        ASSERT_EQ(script.size(), c.also_needs[0] != '\0' ? 2U : 1U)
            << read_text("hunt-1/fates.txt");
        EXPECT_EQ(script[0], kept);
        if (c.also_needs[0] != '\0') {
            EXPECT_EQ(script[1].rfind(c.also_needs, 0), 0U) << script[1];
            EXPECT_NE(script[1].find(": dropped"), std::string::npos) << script[1];
            EXPECT_NE(h.out.find("\n  " + script[1] + "\n"), std::string::npos) << h.out;
        }
        EXPECT_NE(
            h.out.find("hunt: and those of --keep (attack.txt), in every run:\n  " + kept + "\n"),
            std::string::npos)
            << h.out;
        const std::string again = line_after(h.out, "hunt: its command: ");
        EXPECT_NE(again.find(" hunt --script hunt-1/fates.txt --keep attack.txt -- "),
                  std::string::npos)
            << again;
        ProcPtr p = proc_start({"./hunt-1/repeat"}, Out::pipe);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(proc_wait_exit(p, HUNT_BOUND), 1) << proc_out(p) << proc_err(p);
        EXPECT_EQ(lines_of(read_text("hunt-2/fates.txt")), script);
    }
}

// A move's lines are fates to the shrinking: a deposit injected into the
// naive bank, with random loss beside it, ends as the injection alone. Given
// with --keep instead, the injection that each run prints (with its size and
// time) is the kept line's own, and is neither shrunk nor sent twice.
TEST(Hunt, MovesAreShrunkAsFatesAreAndKeptWithKeep)
{
    const std::string line = "to-bank injected after #2: \"9 deposit alice 10\"";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* starts;  // the one line of the failure's script
    };
    const Case cases[] = {
        {"move",
         {"loss", "10%", "to-bank", "inject", "9 deposit alice 10", "after", "#2"},
         "to-bank injected 18 B after #2 (at "},
        {"kept", {"--keep", "attack.txt", "loss", "10%"}, line.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::ofstream("attack.txt") << line << "\n";
        std::vector<std::string> args{"--runs", "20", "--seed", "2"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        args.insert(args.end(), {"--", PYTHON3_PATH, session()});
        const Hunted h = hunt(args);
        ASSERT_EQ(h.status, 1) << h.out << h.err;
        const std::vector<std::string> script = lines_of(read_text("hunt-1/fates.txt"));
        ASSERT_EQ(script.size(), 1U) << read_text("hunt-1/fates.txt");
        EXPECT_EQ(script[0].rfind(c.starts, 0), 0U) << script[0];
        EXPECT_NE(script[0].find(": \"9 deposit alice 10\""), std::string::npos) << script[0];
        EXPECT_NE(read_text("hunt-1/command.out").find("expected ok 50"), std::string::npos)
            << read_text("hunt-1/command.out");
    }
}

// A session that fails once and then passes: its fates, replayed, do not
// make it fail again, and hunt says so, with the failing run's own files.
TEST(Hunt, SaysWhenAFailureDoesNotRepeat)
{
    Scratch scratch;
    const Hunted h =
        hunt({"--runs", "5", "--out", "found", "loss", "10%", "--", "sh", "-c",
              "test -e \"$0\" || { echo first >\"$0\"; echo once; exit 3; }", "failed-once"});
    EXPECT_EQ(h.status, 1) << h.out << h.err;
    EXPECT_NE(h.out.find("failed: exit status 3"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find(", replayed as a script, did not make the command fail again: it "
                         "depends on timing of its own\n"),
              std::string::npos)
        << h.out;
    EXPECT_EQ(read_text("found/command.out"), "once\n") << "the failing run's own output";
}

TEST(Hunt, UsageErrorsExit2)
{
    Scratch scratch;
    std::ofstream("a-file") << "x\n";
    std::ofstream("bad-script") << "to-bank #1 15 B: dropped\nto-atm #2: vanished\n";
    // Another fate for a datagram that --keep gives one is refused.
    std::ofstream("keep") << "to-bank #1: dropped\n";
    std::ofstream("other") << "to-atm #1: dropped\nto-bank #1 15 B: forwarded, delayed 2 ms\n";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"loss", "10%"}, "expected -- and the command"},
        {{"loss", "ten", "--", "true"}, "\"ten\""},
        {{"--out", "a-file", "--", "true"}, "--out a-file: not a folder"},
        {{"--runs", "1", "--", "./no-such-command"}, "cannot run ./no-such-command"},
        {{"--script", "no-such-script", "--", "true"}, "cannot read no-such-script"},
        {{"--script", "bad-script", "--", "true"}, "bad-script:2:"},
        {{"--keep", "no-such-script", "--", "true"}, "cannot read no-such-script"},
        {{"--keep", "bad-script", "--", "true"}, "bad-script:2:"},
        {{"--keep", "keep", "--script", "other", "--", "true"},
         "other:2: to-bank #1 has a fate in keep (--keep) already"},
        {{"--out", "no-such-folder/found", "--", "true"}, "cannot write into no-such-folder"},
        {{"--out", "/proc/nope", "--", "true"}, "cannot write into /proc/nope"},
        {{"--junit", "/proc/nope.xml", "--", "true"}, "--junit /proc/nope.xml: cannot write it"},
        {{"--jobs", "0", "--", "true"}, "\"0\" after \"--jobs\""},
        {{"--for", "0s", "--", "true"}, "\"0s\" after \"--for\""},
    };
    for (const Case& c : cases) {
        const Hunted h = hunt(c.args);
        EXPECT_EQ(h.status, 2) << c.args[0] << ": " << h.out << h.err;
        EXPECT_NE(h.err.find(c.says), std::string::npos) << h.err;
    }
    EXPECT_EQ(folder("."), (std::vector<std::string>{"a-file", "bad-script", "keep", "other"}));
}

// Where runs cannot have namespaces of their own (here: a user namespace
// that allows no more network namespaces), they use the host's ports after
// checking that they are free.
TEST(Hunt, RunsOnTheHostsPortsWithoutNamespaces)
{
    if (find_program("unshare").empty() || !run_command({"unshare", "-rn", "true"}))
        GTEST_SKIP() << "no user namespaces to take namespaces away in";
    Scratch scratch;
    const std::vector<std::string> no_netns{
        "unshare",
        "-rn",
        "sh",
        "-c",
        "ip link set lo up && echo 0 >/proc/sys/user/max_net_namespaces && exec \"$@\"",
        "sh"};
    const Hunted h = hunt(
        {"--runs", "3", "--seed", "1", "loss", "10%", "--", PYTHON3_PATH, session(), "--careful"},
        no_netns);
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_NE(h.out.find("no private network namespaces here"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("hunt: all 3 runs passed"), std::string::npos) << h.out;

    // What a failing session leaves on the host, in its group or not, goes.
    const Hunted f = hunt({"--runs", "3", "--out", "found", "--", "sh", "-c",
                           "sleep 27.1830 & setsid sleep 31.4161 & exit 1"},
                          no_netns);
    EXPECT_EQ(f.status, 1) << f.out << f.err;
    EXPECT_NE(f.out.find("failed: exit status 1"), std::string::npos) << f.out;
    EXPECT_EQ(sleeping("31.4161"), 0);
    EXPECT_EQ(sleeping("27.1830"), 0);
    interrupt(no_netns, SIGINT, "31.4162", "27.1831");

    // The bank's port taken: nothing runs, and hunt says why.
    std::vector<std::string> taken = no_netns;
    taken.insert(taken.end(), {PYTHON3_PATH, "-c",
                               "import os, socket, sys\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.bind(('127.0.0.1', 32001))\n"
                               "os.set_inheritable(s.fileno(), True)\n"
                               "os.execv(sys.argv[1], sys.argv[1:])\n"});
    const Hunted t = hunt({"--runs", "3", "--", "true"}, taken);
    EXPECT_EQ(t.status, 3) << t.out << t.err;
    EXPECT_NE(t.err.find("port 32001 or 32002 is taken"), std::string::npos) << t.err;
}

// Without the privilege, runs still get namespaces of their own, inside a
// user namespace where the command is root, mapped to the user.
TEST(Hunt, AnUnprivilegedUserGetsNamespacesToo)
{
    if (getuid() != 0 || find_program("setpriv").empty())
        GTEST_SKIP() << "needs root to become another user with setpriv";
    const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
    std::vector<std::string> probe = nobody;
    probe.insert(probe.end(), {"unshare", "-rn", "true"});
    if (!run_command(probe))
        GTEST_SKIP() << "this host gives an unprivileged user no user namespaces";
    Scratch scratch;
    ASSERT_EQ(chmod(scratch.path.c_str(), 0777), 0);
    const Hunted h = hunt({"--runs", "2", "--seed", "1", "--", "sh", "-c",
                           "id -u >\"$0\"; test \"$(id -u)\" = 0", "uid"},
                          nobody);
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_EQ(h.out.find("no private network namespaces"), std::string::npos) << h.out;
    EXPECT_EQ(read_text("uid"), "0\n");
    struct stat st {};
    ASSERT_EQ(stat("uid", &st), 0);
    EXPECT_EQ(st.st_uid, 65534U) << "the command's files belong to the user";
}

}  // namespace
