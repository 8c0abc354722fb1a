// Keeps a program's output in a file of bounded size, for the service:
//
//   trace-log FILE MAX_BYTES KEEP COMMAND [ARG...]
//
// Runs COMMAND in its own process (exec: same pid, environment and
// descriptors, so that a socket the service manager passed, LISTEN_PID and
// the exit status are COMMAND's) with its standard output and standard
// error on a pipe, and a child that reads the pipe and appends whole lines
// to FILE. When the next line would take FILE past MAX_BYTES, FILE becomes
// FILE.1 (FILE.1 becomes FILE.2, and so on; FILE.KEEP is deleted) and a new
// FILE is started: each line is in exactly one file, whole, until its file
// is deleted, so the disk holds at most (KEEP + 1) * MAX_BYTES of it (a
// single line longer than MAX_BYTES has a file of its own). Nothing copies
// or truncates a file that is being written, unlike logrotate's copytruncate.
//
// The writer ignores SIGTERM and SIGINT, which a service manager sends to
// every process of the service at a stop: it ends when COMMAND's side of the
// pipe is closed, once it has written everything COMMAND wrote. A failed
// write is said on standard error (the writer's own, which stays the
// service's); the lines are then lost, but COMMAND goes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t CHUNK = 65536;        // a pipe's whole default capacity in one read
constexpr size_t MAX_PENDING = 65536;  // a line longer than this is written in pieces
constexpr long MAX_KEEP = 1000;

struct TraceFile {
    const char* path;
    uint64_t max_bytes;
    long keep;
    int fd;
    uint64_t size;  // of the current file
    bool failed;    // the last write failed, already said
};

void usage()
{
    fputs("usage: trace-log FILE MAX_BYTES KEEP COMMAND [ARG...]\n", stderr);
    exit(2);
}

// A whole decimal number from 1 to max, with an optional K, M or G (powers
// of 1024); 0 for anything else.
uint64_t parse_size(const char* text, uint64_t max)
{
    uint64_t n = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; c++) {
        const auto digit = static_cast<uint64_t>(*c - '0');
        if (n > (max - digit) / 10)
            return 0;
        n = n * 10 + digit;
    }
    if (c == text)
        return 0;
    uint64_t unit = 1;
    if (*c == 'K')
        unit = 1024;
    else if (*c == 'M')
        unit = uint64_t{1} << 20;
    else if (*c == 'G')
        unit = uint64_t{1} << 30;
    if (unit != 1)
        c++;
    if (*c != '\0' || n > max / unit)
        return 0;
    return n * unit;
}

void say_failure(TraceFile* t, const char* what)
{
    if (t->failed)
        return;
    const int err = errno;
    fprintf(stderr, "trace-log: %s %s: %s\n", what, t->path, strerror(err));
    t->failed = true;
}

int trace_file_open(TraceFile* t)
{
    t->fd = open(t->path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (t->fd < 0) {
        say_failure(t, "cannot open");
        return -1;
    }
    struct stat st {};
    t->size = fstat(t->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return 0;
}

// FILE.(n-1) to FILE.n down to FILE to FILE.1; the oldest is replaced. A
// rename is atomic: a reader sees each line in one file or the next.
void trace_file_rotate(TraceFile* t)
{
    char from[PATH_MAX];
    char to[PATH_MAX];
    close(t->fd);
    t->fd = -1;
    t->size = 0;
    for (long n = t->keep; n >= 1; n--) {
        if (n == 1)
            snprintf(from, sizeof from, "%s", t->path);
        else
            snprintf(from, sizeof from, "%s.%ld", t->path, n - 1);
        snprintf(to, sizeof to, "%s.%ld", t->path, n);
        if (rename(from, to) != 0 && errno != ENOENT)
            say_failure(t, "cannot rotate");
    }
    if (t->keep == 0 && unlink(t->path) != 0 && errno != ENOENT)
        say_failure(t, "cannot remove");
    (void)trace_file_open(t);
}

void write_all(TraceFile* t, const char* data, size_t len)
{
    while (len > 0 && t->fd >= 0) {
        const ssize_t n = write(t->fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say_failure(t, "cannot write");
            return;
        }
        t->failed = false;
        t->size += static_cast<uint64_t>(n);
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Writes whole lines (and, at most once, a piece of a line too long to hold
// or the last line without its newline) to the file, starting a new file
// first wherever the next line would not fit: a file holds whole lines only.
void trace_file_write(TraceFile* t, const char* data, size_t len)
{
    while (len > 0) {
        size_t take = 0;
        while (take < len) {
            const void* nl = memchr(data + take, '\n', len - take);
            const size_t end =
                nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : len;
            if (t->size + end > t->max_bytes && (take > 0 || t->size > 0))
                break;
            take = end;
        }
        if (take == 0) {  // the next line fits only in a new file
            trace_file_rotate(t);
            continue;
        }
        if (t->fd < 0 && trace_file_open(t) != 0)
            return;
        write_all(t, data, take);
        data += take;
        len -= take;
    }
}

// Reads the pipe to its end; holds back a partial line until its newline
// comes (or it is too long to hold), so that no rotation cuts it.
[[noreturn]] void run_writer(TraceFile* t, int in)
{
    static char buf[MAX_PENDING + CHUNK];
    size_t held = 0;
    for (;;) {
        const ssize_t n = read(in, buf + held, CHUNK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        held += static_cast<size_t>(n);
        size_t end = held;
        while (end > 0 && buf[end - 1] != '\n')
            end--;
        if (end == 0 && held >= MAX_PENDING)
            end = held;
        trace_file_write(t, buf, end);
        memmove(buf, buf + end, held - end);
        held -= end;
    }
    if (held > 0)
        trace_file_write(t, buf, held);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        usage();
    TraceFile t{argv[1], parse_size(argv[2], UINT64_MAX), 0, -1, 0, false};
    const uint64_t keep = parse_size(argv[3], MAX_KEEP);
    if (t.max_bytes == 0 || (keep == 0 && strcmp(argv[3], "0") != 0) ||
        strlen(t.path) + 6 > PATH_MAX)
        usage();
    t.keep = static_cast<long>(keep);

    // Opened here, so that a folder that cannot be written fails the start
    // before COMMAND runs, with COMMAND's exit status unreached.
    if (trace_file_open(&t) != 0)
        return 1;
    int ends[2];
    if (pipe(ends) != 0) {
        perror("trace-log: pipe");
        return 1;
    }
    const pid_t writer = fork();
    if (writer < 0) {
        perror("trace-log: fork");
        return 1;
    }
    if (writer == 0) {
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        // Only the pipe keeps the writer reading: any other descriptor
        // (a passed socket) stays COMMAND's alone.
        const int in = ends[0];
        for (int fd = 0; fd < 1024; fd++)
            if (fd != in && fd != t.fd && fd != STDERR_FILENO)
                close(fd);
        run_writer(&t, in);
    }
    close(t.fd);
    if (dup2(ends[1], STDOUT_FILENO) < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        perror("trace-log: dup2");
        return 1;
    }
    close(ends[0]);
    close(ends[1]);
    execvp(argv[4], argv + 4);
    // Standard error is the pipe by now: the writer puts this in the file.
    fprintf(stderr, "trace-log: cannot run %s: %s\n", argv[4], strerror(errno));
    return 127;
}
