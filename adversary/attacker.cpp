// One question and one answer at a time: the adversary writes a line and
// reads COMMAND's next line, both within one deadline on the monotonic
// clock, over non-blocking pipe ends, so that a COMMAND that neither reads
// nor writes cannot hold the adversary past its timeout. Every failure is
// kept: once COMMAND has failed, it is asked nothing more.
#include "adversary/attacker.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adversary/fate.h"

struct Attacker {
    char* command;
    pid_t pid;
    int pidfd;  // -1 where the kernel has none: the exit is then seen as EOF alone
    int in;     // COMMAND's standard input, our end
    int out;    // COMMAND's standard output, our end
    int64_t timeout_us;
    uint64_t lines;    // lines read so far
    uint64_t last_id;  // the latest datagram asked about
    char* buf;         // what has been read and not yet taken as a line
    size_t len;
    json_tokener* tok;
    bool failed;
    char failure[1100];  // the line of the failure, given again to every later call
};

namespace {

int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// `text` (len bytes) in double quotes with C escapes, cut to `cut` bytes.
void quote(char* out, size_t size, const char* text, size_t len, size_t cut)
{
    size_t at = 0;
    auto put = [&](const char* s) {
        for (; *s != '\0' && at + 1 < size; s++)
            out[at++] = *s;
        out[at] = '\0';
    };
    put("\"");
    for (size_t i = 0; i < len && i < cut; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        char piece[8];
        if (c == '"' || c == '\\')
            snprintf(piece, sizeof piece, "\\%c", c);
        else if (c == '\n')
            snprintf(piece, sizeof piece, "\\n");
        else if (c == '\t')
            snprintf(piece, sizeof piece, "\\t");
        else if (c < 0x20 || c >= 0x7f)
            snprintf(piece, sizeof piece, "\\x%02x", c);
        else
            snprintf(piece, sizeof piece, "%c", c);
        put(piece);
    }
    put(len > cut ? "\"..." : "\"");
}

// Keeps the failure as `attacker "COMMAND", line L of its output: [TEXT: ]WHY`
// and gives it in `error`. Returns false, for the callers to pass on.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own checks apply through the attribute
[[gnu::format(printf, 7, 8)]] bool fail(Attacker* a, uint64_t line, const char* text,
                                        size_t text_len, char* error, size_t error_size,
                                        const char* why, ...)
{
    char cmd[300];
    quote(cmd, sizeof cmd, a->command, strlen(a->command), 60);
    char quoted[400] = "";
    if (text != nullptr)
        quote(quoted, sizeof quoted - 2, text, text_len, 80);
    if (text != nullptr)
        memcpy(quoted + strlen(quoted), ": ", 3);
    char reason[256];
    va_list ap;
    va_start(ap, why);
    vsnprintf(reason, sizeof reason, why, ap);
    va_end(ap);
    char where[64] = "";
    if (line > 0)
        snprintf(where, sizeof where, ", line %" PRIu64 " of its output", line);
    snprintf(a->failure, sizeof a->failure, "attacker %s%s: %s%s", cmd, where, quoted, reason);
    a->failed = true;
    if (error_size > 0)
        snprintf(error, error_size, "%s", a->failure);
    return false;
}

bool failed_before(const Attacker* a, char* error, size_t error_size)
{
    if (a->failed && error_size > 0)
        snprintf(error, error_size, "%s", a->failure);
    return a->failed;
}

// How COMMAND ended, for a failure line: waits up to `bound_us` for its
// exit (it has closed its output, so it is most likely on its way out).
void describe_end(Attacker* a, int64_t bound_us, char* out, size_t size)
{
    const int64_t end = now_us() + bound_us;
    siginfo_t info{};
    for (;;) {
        // WNOWAIT: attacker_free reaps it, after the group is killed while
        // its id cannot yet be anyone else's.
        info = siginfo_t{};
        if (waitid(P_PID, static_cast<id_t>(a->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == a->pid)
            break;
        const int64_t left = end - now_us();
        if (left <= 0)
            break;
        // Without a pidfd (an old kernel, valgrind) the wait is in short naps.
        pollfd p{a->pidfd, POLLIN, 0};
        const int64_t nap = a->pidfd >= 0 ? left : (left < 5000 ? left : 5000);
        if (poll(&p, a->pidfd >= 0 ? 1 : 0, static_cast<int>((nap + 999) / 1000)) < 0 &&
            errno != EINTR)
            break;
    }
    if (info.si_pid == a->pid) {
        if (info.si_code == CLD_EXITED)
            snprintf(out, size, "exited with status %d before the stop", info.si_status);
        else
            snprintf(out, size, "was killed by signal %d (%s) before the stop", info.si_status,
                     strsignal(info.si_status));
    } else {
        snprintf(out, size, "closed its output before the stop");
    }
}

// Reads what is there without blocking. 1 when something came, 0 when
// nothing is there yet, -1 at the end of COMMAND's output (or an error).
int read_some(Attacker* a)
{
    if (a->len >= ATTACKER_MAX_LINE + 1)
        return 1;
    const size_t want = ATTACKER_MAX_LINE + 1 - a->len;
    const ssize_t n = read(a->out, a->buf + a->len, want < 65536 ? want : 65536);
    if (n > 0) {
        a->len += static_cast<size_t>(n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1;
}

// Writes all of `text` and a newline before `deadline`. False with the
// failure kept when COMMAND does not read it in time or has gone.
bool write_line(Attacker* a, const char* text, int64_t deadline, const char* asked, char* error,
                size_t error_size)
{
    const size_t len = strlen(text);
    // A separate write of the newline could leave COMMAND a line without
    // its end for as long as the scheduler likes; one buffer, one write.
    char* line = static_cast<char*>(malloc(len + 2));
    if (line == nullptr)
        return fail(a, a->lines + 1, nullptr, 0, error, error_size, "out of memory for %s", asked);
    snprintf(line, len + 2, "%s\n", text);
    // SIGPIPE blocked for the write, and a pending one taken back, so that
    // COMMAND's exit is a failure line and not the adversary's death.
    sigset_t pipe_set;
    sigset_t old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    size_t done = 0;
    bool gone = false;
    bool late = false;
    while (done < len + 1) {
        const ssize_t n = write(a->in, line + done, len + 1 - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            gone = true;
            break;
        }
        const int64_t left = deadline - now_us();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p{a->in, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>((left + 999) / 1000)) < 0 && errno != EINTR) {
            gone = true;
            break;
        }
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&old, SIGPIPE) == 0) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    free(line);
    if (gone) {
        char how[128];
        describe_end(a, ATTACKER_GRACE_US, how, sizeof how);
        return fail(a, a->lines + 1, nullptr, 0, error, error_size, "%s (asked about %s)", how,
                    asked);
    }
    if (late)
        return fail(a, a->lines + 1, nullptr, 0, error, error_size,
                    "did not read the question about %s within %.3f s", asked,
                    static_cast<double>(a->timeout_us) / 1e6);
    return true;
}

// The next whole line (without its newline, NUL-terminated in place) in
// `*line`, read before `deadline`. The caller takes it with line_taken.
bool read_line(Attacker* a, int64_t deadline, const char* asked, char** line, size_t* line_len,
               char* error, size_t error_size)
{
    for (;;) {
        char* nl = static_cast<char*>(memchr(a->buf, '\n', a->len));
        if (nl != nullptr) {
            a->lines++;
            *nl = '\0';
            *line = a->buf;
            *line_len = static_cast<size_t>(nl - a->buf);
            if (*line_len > ATTACKER_MAX_LINE)
                return fail(a, a->lines, a->buf, *line_len, error, error_size,
                            "a line longer than %zu bytes", ATTACKER_MAX_LINE);
            return true;
        }
        if (a->len > ATTACKER_MAX_LINE)
            return fail(a, a->lines + 1, a->buf, a->len, error, error_size,
                        "a line longer than %zu bytes", ATTACKER_MAX_LINE);
        const int r = read_some(a);
        if (r > 0)
            continue;
        if (r < 0) {
            char how[128];
            describe_end(a, ATTACKER_GRACE_US, how, sizeof how);
            if (a->len > 0)
                return fail(a, a->lines + 1, a->buf, a->len, error, error_size,
                            "%s, in the middle of this line", how);
            return fail(a, a->lines + 1, nullptr, 0, error, error_size, "%s (asked about %s)", how,
                        asked);
        }
        const int64_t left = deadline - now_us();
        if (left <= 0)
            return fail(a, a->lines + 1, nullptr, 0, error, error_size,
                        "no answer about %s within %.3f s", asked,
                        static_cast<double>(a->timeout_us) / 1e6);
        pollfd p{a->out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((left + 999) / 1000)) < 0 && errno != EINTR)
            return fail(a, a->lines + 1, nullptr, 0, error, error_size, "cannot wait for it: %s",
                        strerror(errno));
    }
}

// Drops the line read_line gave from the buffer.
void line_taken(Attacker* a, size_t line_len)
{
    const size_t rest = a->len - (line_len + 1);
    memmove(a->buf, a->buf + line_len + 1, rest);
    a->len = rest;
}

// What one answer is checked against: the question it answers.
struct Question {
    enum { HELLO, DATAGRAM, WAKE } kind;
    uint64_t id;      // DATAGRAM
    const char* tag;  // WAKE
};

// The reason a JSON value is not what it should be, or null when it is.
struct Check {
    char why[200];
};

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own checks apply through the attribute
[[gnu::format(printf, 2, 3)]] bool refuse(Check* c, const char* why, ...)
{
    va_list ap;
    va_start(ap, why);
    vsnprintf(c->why, sizeof c->why, why, ap);
    va_end(ap);
    return false;
}

bool is_uint(json_object* o)
{
    // A value past INT64_MAX reads as INT64_MAX here, so only a negative one fails.
    return json_object_is_type(o, json_type_int) != 0 && json_object_get_int64(o) >= 0;
}

bool read_after(json_object* o, int64_t* us, Check* c, const char* where)
{
    if (json_object_is_type(o, json_type_int) == 0 && json_object_is_type(o, json_type_double) == 0)
        return refuse(c, "%s: \"after\" is not a number of seconds", where);
    const double s = json_object_get_double(o);
    const double most = static_cast<double>(MAX_DELAY_US) / 1e6;
    if (!std::isfinite(s) || s < 0 || s > most)
        return refuse(c, "%s: \"after\" is not between 0 and %.0f seconds", where, most);
    *us = std::llround(s * 1e6);
    return true;
}

bool read_tag(json_object* o, AttackerAction* act, Check* c, const char* where)
{
    const char* t = json_object_get_string(o);
    const auto n = static_cast<size_t>(json_object_get_string_len(o));
    bool good = json_object_is_type(o, json_type_string) != 0 && n >= 1 && n <= ATTACKER_MAX_TAG &&
                strlen(t) == n;
    for (size_t i = 0; good && i < n; i++)
        good = t[i] >= 0x20 && t[i] < 0x7f && t[i] != '"' && t[i] != '\\';
    if (!good)
        return refuse(c, "%s: a tag is 1 to %zu bytes of printable ASCII other than \" and \\",
                      where, ATTACKER_MAX_TAG);
    act->tag = strdup(t);
    return act->tag != nullptr || refuse(c, "out of memory");
}

bool read_payload(json_object* o, AttackerAction* act, Check* c, const char* where)
{
    if (json_object_is_type(o, json_type_string) == 0)
        return refuse(c, "%s: \"payload\" is not a string of hex digits", where);
    const char* hex = json_object_get_string(o);
    const auto n = static_cast<size_t>(json_object_get_string_len(o));
    if (n % 2 != 0)
        return refuse(c, "%s: \"payload\" has an odd number of hex digits", where);
    if (n / 2 > ATTACKER_MAX_PAYLOAD)
        return refuse(c, "%s: \"payload\" is longer than %zu bytes", where, ATTACKER_MAX_PAYLOAD);
    act->payload = static_cast<unsigned char*>(malloc(n / 2 + 1));
    if (act->payload == nullptr)
        return refuse(c, "out of memory");
    act->len = n / 2;
    for (size_t i = 0; i < n / 2; i++) {
        const int hi = fate_hex_digit(hex[2 * i]);
        const int lo = fate_hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return refuse(c, "%s: \"payload\" has something other than a hex digit at %zu", where,
                          2 * i + 1);
        act->payload[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

bool read_action(json_object* o, const Question* q, uint64_t last_id, AttackerAction* act, Check* c,
                 const char* where)
{
    *act = AttackerAction{};
    if (json_object_is_type(o, json_type_object) == 0)
        return refuse(c, "%s is not an object", where);
    json_object* send = nullptr;
    json_object* wake = nullptr;
    const bool is_send = json_object_object_get_ex(o, "send", &send) != 0;
    const bool is_wake = json_object_object_get_ex(o, "wake", &wake) != 0;
    if (is_send == is_wake)
        return refuse(c, "%s has %s of \"send\" and \"wake\"", where, is_send ? "both" : "neither");
    json_object_object_foreach(o, key, value)
    {
        if (strcmp(key, "after") == 0) {
            if (!read_after(value, &act->after_us, c, where))
                return false;
        } else if (is_wake && strcmp(key, "wake") == 0) {
            act->kind = AttackerAction::WAKE;
            if (!read_tag(value, act, c, where))
                return false;
        } else if (is_send && strcmp(key, "send") == 0) {
            act->kind = AttackerAction::SEND;
            const char* to = json_object_is_type(value, json_type_string) != 0
                                 ? json_object_get_string(value)
                                 : "";
            if (strcmp(to, direction_name(TO_BANK)) == 0)
                act->to = TO_BANK;
            else if (strcmp(to, direction_name(TO_ATM)) == 0)
                act->to = TO_ATM;
            else
                return refuse(c, "%s: \"send\" is neither \"to-bank\" nor \"to-atm\"", where);
        } else if (is_send && strcmp(key, "payload") == 0) {
            if (!read_payload(value, act, c, where))
                return false;
        } else if (is_send && strcmp(key, "of") == 0) {
            if (!is_uint(value) || json_object_get_uint64(value) < 1 ||
                json_object_get_uint64(value) > last_id)
                return last_id == 0
                           ? refuse(c, "%s: \"of\" names a datagram before any came", where)
                           : refuse(c, "%s: \"of\" is not an id from 1 to %" PRIu64, where,
                                    last_id);
            act->has_of = true;
            act->of = json_object_get_uint64(value);
        } else {
            return refuse(c, "%s has a key \"%.40s\" that %s actions do not have", where, key,
                          is_send ? "send" : "wake");
        }
    }
    if (act->payload != nullptr && act->has_of)
        return refuse(c, "%s has both \"payload\" and \"of\"", where);
    if (is_send && act->payload == nullptr && !act->has_of && q->kind != Question::DATAGRAM)
        return refuse(c, "%s: a send %s needs \"payload\" or \"of\"", where,
                      q->kind == Question::HELLO ? "in the greeting" : "on a wake-up");
    return true;
}

void action_free(AttackerAction* act)
{
    free(act->payload);
    free(act->tag);
}

bool read_actions(json_object* list, const Question* q, uint64_t last_id, AttackerAnswer* out,
                  Check* c)
{
    if (json_object_is_type(list, json_type_array) == 0)
        return refuse(c, "\"actions\" is not a list");
    const size_t n = json_object_array_length(list);
    if (n > ATTACKER_MAX_ACTIONS)
        return refuse(c, "more than %zu actions", ATTACKER_MAX_ACTIONS);
    if (n == 0)
        return true;
    out->action = static_cast<AttackerAction*>(calloc(n, sizeof *out->action));
    if (out->action == nullptr)
        return refuse(c, "out of memory");
    for (size_t i = 0; i < n; i++) {
        char where[32];
        snprintf(where, sizeof where, "action %zu", i + 1);
        const bool ok =
            read_action(json_object_array_get_idx(list, i), q, last_id, &out->action[i], c, where);
        out->count = i + 1;
        if (!ok)
            return false;
    }
    return true;
}

// Checks an answer against its question and takes its actions.
bool read_answer(json_object* o, const Question* q, uint64_t last_id, AttackerAnswer* out, Check* c)
{
    if (json_object_is_type(o, json_type_object) == 0)
        return refuse(c, "not a JSON object");
    const char* keys[3] = {};
    switch (q->kind) {
    case Question::HELLO:
        keys[0] = "hello";
        keys[1] = "version";
        keys[2] = "actions";
        break;
    case Question::DATAGRAM:
        keys[0] = "id";
        keys[1] = "actions";
        break;
    case Question::WAKE:
        keys[0] = "wake";
        keys[1] = "actions";
        break;
    }
    // Which question it answers first: an answer to another is out of turn,
    // whatever else is wrong with it.
    json_object* v = nullptr;
    switch (q->kind) {
    case Question::HELLO:
        if (json_object_object_get_ex(o, "hello", &v) == 0 ||
            json_object_is_type(v, json_type_string) == 0 ||
            strcmp(json_object_get_string(v), "attacker") != 0)
            return refuse(c, "expected the greeting's answer, {\"hello\": \"attacker\", "
                             "\"version\": 1}");
        break;
    case Question::DATAGRAM:
        if (json_object_object_get_ex(o, "id", &v) == 0)
            return json_object_object_get_ex(o, "wake", nullptr) != 0
                       ? refuse(c, "a wake-up's answer, out of turn: expected id %" PRIu64, q->id)
                   : json_object_object_get_ex(o, "hello", nullptr) != 0
                       ? refuse(c, "a greeting's answer, out of turn: expected id %" PRIu64, q->id)
                       : refuse(c, "no \"id\"");
        if (!is_uint(v))
            return refuse(c, "\"id\" is not a datagram's id");
        if (json_object_get_uint64(v) != q->id)
            return refuse(c, "id %" PRIu64 " out of turn: expected id %" PRIu64,
                          json_object_get_uint64(v), q->id);
        break;
    case Question::WAKE:
        if (json_object_object_get_ex(o, "wake", &v) == 0)
            return json_object_object_get_ex(o, "id", &v) != 0
                       ? refuse(c, "a datagram's answer, out of turn: expected the wake-up \"%s\"",
                                q->tag)
                       : refuse(c, "no \"wake\": expected the wake-up \"%s\"", q->tag);
        if (json_object_is_type(v, json_type_string) == 0 ||
            strcmp(json_object_get_string(v), q->tag) != 0)
            return refuse(c, "wake-up \"%.40s\" out of turn: expected \"%s\"",
                          json_object_get_string(v), q->tag);
        break;
    }
    json_object_object_foreach(o, key, value)
    {
        (void)value;
        bool known = false;
        for (const char* k : keys)
            known = known || (k != nullptr && strcmp(k, key) == 0);
        if (!known)
            return refuse(c, "an answer%s has no key \"%.40s\"",
                          q->kind == Question::HELLO ? " to the greeting" : "", key);
    }
    if (q->kind == Question::HELLO) {
        if (json_object_object_get_ex(o, "version", &v) == 0 ||
            json_object_is_type(v, json_type_int) == 0)
            return refuse(c, "the greeting's answer has no \"version\"");
        if (json_object_get_int64(v) != ATTACKER_VERSION)
            return refuse(c, "speaks version %" PRId64 ", not %d", json_object_get_int64(v),
                          ATTACKER_VERSION);
        if (json_object_object_get_ex(o, "actions", &v) == 0)
            return true;
    } else if (json_object_object_get_ex(o, "actions", &v) == 0) {
        return refuse(c, "no \"actions\"");
    }
    return read_actions(v, q, last_id, out, c);
}

// Writes `question` (whose reference this takes), reads the one line that
// answers it and checks it.
bool ask(Attacker* a, json_object* question, const Question* q, const char* asked,
         AttackerAnswer* out, char* error, size_t error_size)
{
    *out = AttackerAnswer{};
    if (failed_before(a, error, error_size)) {
        json_object_put(question);
        return false;
    }
    // Anything already written is out of turn.
    if (a->len == 0)
        (void)read_some(a);
    if (a->len > 0) {
        json_object_put(question);
        const char* nl = static_cast<const char*>(memchr(a->buf, '\n', a->len));
        const size_t n = nl != nullptr ? static_cast<size_t>(nl - a->buf) : a->len;
        return fail(a, a->lines + 1, a->buf, n, error, error_size, "written out of turn");
    }
    const int64_t deadline = now_us() + a->timeout_us;
    const char* text = question != nullptr
                           ? json_object_to_json_string_ext(
                                 question, JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE)
                           : nullptr;
    const bool sent = text != nullptr ? write_line(a, text, deadline, asked, error, error_size)
                                      : fail(a, a->lines + 1, nullptr, 0, error, error_size,
                                             "out of memory for %s", asked);
    json_object_put(question);
    char* line = nullptr;
    size_t len = 0;
    if (!sent || !read_line(a, deadline, asked, &line, &len, error, error_size))
        return false;
    json_tokener_reset(a->tok);
    // With its NUL (where the newline was), so that a lone number ends.
    json_object* o =
        len < INT32_MAX ? json_tokener_parse_ex(a->tok, line, static_cast<int>(len + 1)) : nullptr;
    json_tokener_error e = json_tokener_get_error(a->tok);
    // A line that stops inside a value is as bad as garbage.
    if (o == nullptr && e == json_tokener_continue)
        e = json_tokener_error_parse_eof;
    bool ok = false;
    if (o == nullptr || e != json_tokener_success) {
        fail(a, a->lines, line, len, error, error_size, "not JSON: %s", json_tokener_error_desc(e));
    } else if (json_tokener_get_parse_end(a->tok) != len) {
        fail(a, a->lines, line, len, error, error_size, "not JSON: more after the value");
    } else {
        Check c{};
        ok = read_answer(o, q, a->last_id, out, &c);
        if (!ok) {
            attacker_answer_free(out);
            fail(a, a->lines, line, len, error, error_size, "%s", c.why);
        }
    }
    json_object_put(o);
    line_taken(a, len);
    // More than one line for one question: out of turn, whether it came
    // with the answer (as here) or later (at the next look).
    if (ok && a->len > 0) {
        attacker_answer_free(out);
        const char* nl = static_cast<const char*>(memchr(a->buf, '\n', a->len));
        const size_t n = nl != nullptr ? static_cast<size_t>(nl - a->buf) : a->len;
        return fail(a, a->lines + 1, a->buf, n, error, error_size, "written out of turn");
    }
    return ok;
}

bool add(json_object* obj, const char* key, json_object* value)
{
    if (value == nullptr || json_object_object_add(obj, key, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

// The child's side of the start: never returns.
[[noreturn]] void run_command(const char* command, int in, int out, pid_t parent)
{
    // Its own process group (see the header), and gone when the adversary is.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
        _exit(127);
    // Nothing of the adversary's but its standard error: above all not the
    // router's sockets, which a lingering COMMAND would keep bound.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    // The relay may have blocked or ignored signals; COMMAND starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
}

}  // namespace

void attacker_answer_free(AttackerAnswer* a)
{
    if (a == nullptr)
        return;
    for (size_t i = 0; i < a->count; i++)
        action_free(&a->action[i]);
    free(a->action);
    *a = AttackerAnswer{};
}

Attacker* attacker_start(const char* command, uint64_t seed, int64_t timeout_us,
                         AttackerAnswer* first, char* error, size_t error_size)
{
    *first = AttackerAnswer{};
    auto* a = static_cast<Attacker*>(calloc(1, sizeof(Attacker)));
    if (a == nullptr) {
        snprintf(error, error_size, "attacker: out of memory");
        return nullptr;
    }
    a->pid = -1;
    a->pidfd = -1;
    a->in = -1;
    a->out = -1;
    a->timeout_us = timeout_us;
    a->command = strdup(command);
    a->buf = static_cast<char*>(malloc(ATTACKER_MAX_LINE + 1));
    a->tok = json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH);
    if (a->command == nullptr || a->buf == nullptr || a->tok == nullptr) {
        attacker_free(a);
        snprintf(error, error_size, "attacker: out of memory");
        return nullptr;
    }
    json_tokener_set_flags(a->tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        fail(a, 0, nullptr, 0, error, error_size, "cannot make its pipes: %s", strerror(errno));
        if (to_child[0] >= 0) {
            close(to_child[0]);
            close(to_child[1]);
        }
        attacker_free(a);
        return nullptr;
    }
    const pid_t parent = getpid();
    a->pid = fork();
    if (a->pid == 0)
        run_command(a->command, to_child[0], from_child[1], parent);
    const int fork_errno = errno;
    close(to_child[0]);
    close(from_child[1]);
    a->in = to_child[1];
    a->out = from_child[0];
    if (a->pid < 0) {
        fail(a, 0, nullptr, 0, error, error_size, "cannot start it: %s", strerror(fork_errno));
        attacker_free(a);
        return nullptr;
    }
    // Set here too: the child may not have run yet when its group is killed.
    setpgid(a->pid, a->pid);
    // By its system call: glibc's <sys/pidfd.h> does not declare it for C++.
    a->pidfd = static_cast<int>(syscall(SYS_pidfd_open, a->pid, 0));
    fcntl(a->in, F_SETFL, fcntl(a->in, F_GETFL) | O_NONBLOCK);
    fcntl(a->out, F_SETFL, fcntl(a->out, F_GETFL) | O_NONBLOCK);

    json_object* hello = json_object_new_object();
    bool ok = hello != nullptr;
    ok = ok && add(hello, "hello", json_object_new_string("atm-adversary"));
    ok = ok && add(hello, "version", json_object_new_int(ATTACKER_VERSION));
    ok = ok && add(hello, "seed", json_object_new_uint64(seed));
    if (!ok) {
        json_object_put(hello);
        hello = nullptr;
    }
    const Question q{Question::HELLO, 0, nullptr};
    if (!ask(a, hello, &q, "the greeting", first, error, error_size)) {
        attacker_free(a);
        return nullptr;
    }
    return a;
}

bool attacker_datagram(Attacker* a, uint64_t id, Direction d, uint64_t seq, int64_t t_us,
                       const unsigned char* data, size_t len, AttackerAnswer* out, char* error,
                       size_t error_size)
{
    static const char digits[] = "0123456789abcdef";
    char* hex = static_cast<char*>(malloc(2 * len + 1));
    json_object* o = json_object_new_object();
    bool ok = hex != nullptr && o != nullptr && 2 * len <= INT32_MAX;
    if (ok) {
        for (size_t i = 0; i < len; i++) {
            hex[2 * i] = digits[data[i] >> 4];
            hex[2 * i + 1] = digits[data[i] & 15];
        }
        hex[2 * len] = '\0';
    }
    ok = ok && add(o, "id", json_object_new_uint64(id));
    ok = ok && add(o, "dir", json_object_new_string(direction_name(d)));
    ok = ok && add(o, "seq", json_object_new_uint64(seq));
    ok = ok && add(o, "t", json_time(static_cast<uint64_t>(t_us > 0 ? t_us : 0)));
    ok = ok && add(o, "payload", json_object_new_string_len(hex, static_cast<int>(2 * len)));
    free(hex);
    if (!ok) {
        json_object_put(o);
        o = nullptr;
    }
    if (id > a->last_id)
        a->last_id = id;
    char asked[64];
    snprintf(asked, sizeof asked, "datagram %" PRIu64, id);
    const Question q{Question::DATAGRAM, id, nullptr};
    return ask(a, o, &q, asked, out, error, error_size);
}

bool attacker_wake(Attacker* a, const char* tag, int64_t t_us, AttackerAnswer* out, char* error,
                   size_t error_size)
{
    json_object* o = json_object_new_object();
    bool ok = o != nullptr;
    ok = ok && add(o, "wake", json_object_new_string(tag));
    ok = ok && add(o, "t", json_time(static_cast<uint64_t>(t_us > 0 ? t_us : 0)));
    if (!ok) {
        json_object_put(o);
        o = nullptr;
    }
    char asked[ATTACKER_MAX_TAG + 32];
    snprintf(asked, sizeof asked, "the wake-up \"%.*s\"", static_cast<int>(ATTACKER_MAX_TAG), tag);
    const Question q{Question::WAKE, 0, tag};
    return ask(a, o, &q, asked, out, error, error_size);
}

int attacker_fd(const Attacker* a)
{
    return a->out;
}

bool attacker_check(Attacker* a, char* error, size_t error_size)
{
    if (failed_before(a, error, error_size))
        return false;
    const int r = a->len > 0 ? 1 : read_some(a);
    if (r > 0) {
        const char* nl = static_cast<const char*>(memchr(a->buf, '\n', a->len));
        const size_t n = nl != nullptr ? static_cast<size_t>(nl - a->buf) : a->len;
        return fail(a, a->lines + 1, a->buf, n, error, error_size, "written out of turn");
    }
    if (r < 0) {
        char how[128];
        describe_end(a, ATTACKER_GRACE_US, how, sizeof how);
        return fail(a, a->lines + 1, nullptr, 0, error, error_size, "%s", how);
    }
    return true;
}

void attacker_free(Attacker* a)
{
    if (a == nullptr)
        return;
    if (a->in >= 0)
        close(a->in);
    if (a->pid > 0) {
        // Its output ends when COMMAND and all it started have let go of it.
        const int64_t end = now_us() + ATTACKER_GRACE_US;
        for (int64_t left = ATTACKER_GRACE_US; a->out >= 0 && left > 0; left = end - now_us()) {
            pollfd p{a->out, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>((left + 999) / 1000));
            if (r < 0 && errno != EINTR)
                break;
            if (r > 0) {
                char sink[4096];
                const ssize_t n = read(a->out, sink, sizeof sink);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    break;
            }
        }
        // Not yet reaped, so the group's id is still COMMAND's: whatever of
        // it lingers goes, and nothing else can.
        kill(-a->pid, SIGKILL);
        while (waitpid(a->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (a->out >= 0)
        close(a->out);
    if (a->pidfd >= 0)
        close(a->pidfd);
    json_tokener_free(a->tok);
    free(a->buf);
    free(a->command);
    free(a);
}
