/*
 * Starts child processes for tests, collects their output, and talks UDP on loopback. proc_start
 * forks a child whose standard streams are pipes or a pseudo-terminal. A drain thread per child
 * appends the child's output to the Proc record under its mutex and signals the condition variable
 * each time. The wait functions sleep on that variable until a test over the text holds or both
 * streams have closed. proc_wait_exit reaps the child and clears its pid, so proc_free then skips
 * the kill and only joins the drain thread before closing the descriptors that thread reads. The
 * other functions bind, send and receive datagrams and read per-process and per-socket figures
 * from /proc.
 */
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "router/ports.h"

namespace {

// Runs on its own thread for the life of the child and returns only when both read ends have
// reported end-of-file or an error, or when poll itself fails.
void drain(Proc* p)
{
    pollfd fds[2] = {{p->out_fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};
    char buf[65536];
    // Counts the streams still live; the loop ends when both have been retired.
    int open_fds = (p->out_fd >= 0 ? 1 : 0) + (p->err_fd >= 0 ? 1 : 0);
    while (open_fds > 0) {
        // A timeout of -1 blocks until data or hang-up arrives. A poll failure other than EINTR
        // ends the loop, and done is set anyway, so no waiter hangs on it.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {  // a pty reports EIO once the child side is closed
                if (n < 0 && errno == EINTR)
                    continue;
                // poll ignores a negative descriptor and reports no events for it, so a retired
                // stream is never read again.
                fds[i].fd = -1;
                open_fds--;
                continue;
            }
            // The lock is held only for the append, not across the blocking read, so proc_out and
            // the waiters are never held up by a silent child.
            std::lock_guard<std::mutex> lock(p->m);
            (i == 0 ? p->out : p->err).append(buf, static_cast<size_t>(n));
            p->cv.notify_all();
        }
    }
    // done is set only after both streams close, which is what proc_wait_exit waits on to be sure
    // the last output is in.
    std::lock_guard<std::mutex> lock(p->m);
    p->done = true;
    p->cv.notify_all();
}

sockaddr_in ipv4(const char* ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Skips negative entries, so arrays still holding -1 from a failed setup step can be passed as
// they are.
void close_all(std::initializer_list<int> fds)
{
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

// Makes `fd` the child's descriptor `target`, kept open across exec. (A test
// process started with a standard descriptor closed may find a pipe there
// already, marked close-on-exec.)
bool move_to(int fd, int target)
{
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. The copy dup2 makes does not carry the flag.
    if (fd == target)
        return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

// In the child between fork and exec: only async-signal-safe calls, no
// allocation (another thread of the test may hold the allocator's lock).
[[noreturn]] void exec_child(pid_t parent, int in, int out, int err, int pass, char* const* args)
{
    // Die with the test, even when it is killed outright; the parent may
    // already have gone before the request took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // When the parent died before prctl took effect, the child has been reparented and getppid no
    // longer matches the pid taken before fork.
    if (getppid() != parent)
        _exit(127);
    if (!move_to(in, STDIN_FILENO) || !move_to(out, STDOUT_FILENO) || !move_to(err, STDERR_FILENO))
        _exit(127);
    // With a passed descriptor in slot 3, closing must start at 4.
    const int first_closed = pass >= 0 ? 4 : 3;
    if (pass >= 0 && !move_to(pass, 3))
        _exit(127);
    // Nothing else the test process holds leaks into the child: not its
    // sockets, not the other ends of these pipes, not another child's.
    if (close_range(static_cast<unsigned>(first_closed), ~0U, 0) != 0)
        for (int fd = first_closed; fd < 1024; fd++)
            close(fd);
    execv(args[0], args);
    // Reached only when execv failed. _exit skips the atexit handlers and stdio buffers copied
    // from the test process, and 127 is the shell's status for a command that cannot run.
    _exit(127);
}

}  // namespace

ProcPtr proc_start(const std::vector<std::string>& argv, Out mode, const std::string& input,
                   const ProcOptions& options)
{
    // An empty argv returns null without creating anything.
    if (argv.empty())
        return nullptr;
    // A bare name is looked up here: between fork and exec only
    // async-signal-safe calls may run, which execvp is not. One not found
    // stays as it is, and the child's exec fails (status 127).
    std::string program = find_program(argv[0]);
    if (program.empty())
        program = argv[0];
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // args point into program and argv, both of which outlive the fork. execv needs the null entry
    // pushed last.
    args.push_back(program.data());
    for (size_t i = 1; i < argv.size(); i++)
        args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int in[2] = {-1, -1};
    bool ok = false;
    // out[0] is the master the drain thread reads and out[1] the slave the child writes. Raw mode
    // turns off output processing, so "\n" is not rewritten as "\r\n".
    if (mode == Out::pty) {
        termios raw{};
        cfmakeraw(&raw);
        ok = openpty(&out[0], &out[1], nullptr, &raw, nullptr) == 0;
    } else {
        // Every end is close-on-exec, so no other child started meanwhile inherits it. move_to
        // makes only the child's own copies survive exec.
        ok = pipe2(out, O_CLOEXEC) == 0;
    }
    if (ok && (mode == Out::discard || mode == Out::file)) {
        // The reading end sees end-of-file at once; the child writes elsewhere.
        close(out[1]);
        out[1] = mode == Out::discard ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                      : open(options.out_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = out[1] >= 0;
    }
    // Once one step fails, the later pipes are not made, and their -1 entries are skipped by
    // close_all.
    ok = ok && pipe2(err, O_CLOEXEC) == 0 && pipe2(in, O_CLOEXEC) == 0;
    const pid_t parent = getpid();
    // Without fork a failed setup gives -1, so it shares the fork-failure cleanup below.
    const pid_t pid = ok ? fork() : -1;
    if (pid == 0)
        exec_child(parent, in[0], out[1], err[1], options.pass_fd, args.data());
    // The parent drops the child's ends. Otherwise the drain thread would never see end-of-file,
    // and the child would never see the end of its input.
    close_all({in[0], out[1], err[1]});
    if (pid < 0) {
        close_all({in[1], out[0], err[0]});
        return nullptr;
    }
    ProcPtr p(new Proc);
    p->pid = pid;
    p->out_fd = out[0];
    p->err_fd = err[0];
    // The drain thread starts before the input is written. A child that fills its output pipe
    // while input is still pending would otherwise block, and so would this write.
    p->drain = std::thread(drain, p.get());
    // A child that ends before reading all its input must not take the test
    // down with SIGPIPE: the write then fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    // Loops over partial writes and stops on any error, such as EPIPE from a child that has
    // already exited, or on a zero-byte write.
    size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // A child that exits before it has read all its input has started all
    // the same: what it did is for the caller to see.
    close(in[1]);
    return p;
}

bool proc_wait_for(const ProcPtr& p,
                   const std::function<bool(const std::string&, const std::string&)>& ready,
                   Millis bound)
{
    std::unique_lock<std::mutex> lock(p->m);
    // The wait ends when ready holds or the streams have closed, and the second call tells the two
    // apart. A child that exits without printing the text returns false at once instead of after
    // the whole bound.
    return p->cv.wait_for(lock, bound, [&] { return ready(p->out, p->err) || p->done; }) &&
           ready(p->out, p->err);
}

bool proc_wait_out(const ProcPtr& p, const std::string& text, Millis bound)
{
    return proc_wait_for(
        p,
        [&](const std::string& out, const std::string&) {
            // Searches all output collected so far, not only what arrived since the last call.
            return out.find(text) != std::string::npos;
        },
        bound);
}

int proc_wait_exit(const ProcPtr& p, Millis bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // WNOHANG polling every 5 ms keeps the bound. Clearing pid stops proc_free from killing a
        // pid that may already belong to another process.
        if (waitpid(p->pid, &status, WNOHANG) == p->pid) {
            p->pid = -1;
            // Its streams close with it: collect the last of its output.
            std::unique_lock<std::mutex> lock(p->m);
            // Waits for the drain thread up to the same deadline. The status is returned even if
            // that deadline passes first.
            p->cv.wait_until(lock, end, [&] { return p->done; });
            // For example, a child killed by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(5ms);
    }
    // The child is left running, and its owner kills it on release.
    return -1;
}

std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // With "/usr/bin:/bin" (13 characters), the first pass has end 8 and tries "/usr/bin/name".
    // The second has end 13 and tries "/bin/name". start then becomes 14 and the loop ends.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

void pin_to_cpu(pid_t pid, size_t cpu)
{
    // A CPU number at or above the online count is ignored. The result of sched_setaffinity is not
    // checked.
    if (static_cast<long>(cpu) >= sysconf(_SC_NPROCESSORS_ONLN))
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

bool run_command(const std::vector<std::string>& argv)
{
    const ProcPtr p = proc_start(argv, Out::pipe);
    // A child that could not be started is reported with status -1.
    const int status = p != nullptr ? proc_wait_exit(p) : -1;
    if (status == 0)
        return true;
    std::string line;
    for (const std::string& a : argv)
        line += " " + a;
    fprintf(stderr, "failed (%d):%s\n%s%s", status, line.c_str(),
            p != nullptr ? proc_out(p).c_str() : "", p != nullptr ? proc_err(p).c_str() : "");
    return false;
}

void proc_free(Proc* p)
{
    if (p == nullptr)
        return;
    // pid is positive only when proc_wait_exit did not reap the child. The blocking waitpid after
    // SIGKILL leaves no zombie, and the kill closes the streams so that the join below can finish.
    if (p->pid > 0) {
        kill(p->pid, SIGKILL);
        waitpid(p->pid, nullptr, 0);
    }
    // Joined before the close so the drain thread never reads a closed or reused descriptor.
    if (p->drain.joinable())
        p->drain.join();
    close(p->out_fd);
    close(p->err_fd);
    delete p;
}

long proc_rss_kib(const ProcPtr& p)
{
    // After reaping, pid is -1, so the open fails and -1 is returned.
    FILE* f = fopen(("/proc/" + std::to_string(p->pid) + "/status").c_str(), "r");
    if (f == nullptr)
        return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) {
            // The VmRSS figure is in kB; strtol skips the spaces before it. The result stays -1
            // when the line is absent.
            kib = strtol(line + 6, nullptr, 10);
            break;
        }
    fclose(f);
    return kib;
}

char proc_state(const ProcPtr& p)
{
    FILE* f = fopen(("/proc/" + std::to_string(p->pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return '?';
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    // The state follows the command name, which is in parentheses.
    const char* close_paren = strrchr(buf, ')');
    // Searching from the end for ')' copes with a command name that itself contains ')' or spaces.
    // For "12 (a) b) S 1", the letter two places past the last ')' is S. The bound checks that
    // this byte was actually read.
    return close_paren != nullptr && close_paren + 2 < buf + n ? close_paren[2] : '?';
}

std::string proc_out(const ProcPtr& p)
{
    std::lock_guard<std::mutex> lock(p->m);
    return p->out;
}

std::string proc_err(const ProcPtr& p)
{
    std::lock_guard<std::mutex> lock(p->m);
    return p->err;
}

Fd& Fd::operator=(Fd&& o) noexcept
{
    if (this != &o) {
        if (fd >= 0)
            close(fd);
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

Fd::~Fd()
{
    if (fd >= 0)
        close(fd);
}

Fd udp_bind(const char* ip, uint16_t port)
{
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd < 0)
        return fd;
    // 8 << 20 is 8 MiB. SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it, SO_RCVBUF is held to
    // rmem_max.
    const int size = 8 << 20;
    // Forced past the system's limit where we may; the plain option otherwise.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const sockaddr_in a = ipv4(ip, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    return fd;
}

void udp_send(int fd, const std::string& payload, uint16_t port, const char* ip)
{
    const sockaddr_in a = ipv4(ip, port);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::optional<Datagram> udp_recv(int fd, Millis bound)
{
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(bound.count())) <= 0)
        return std::nullopt;
    // Kept off the stack and separate for each thread, so receivers on different threads never
    // share the buffer. The data is copied out before returning.
    thread_local char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return std::nullopt;
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    return Datagram{std::string(buf, static_cast<size_t>(n)), addr, ntohs(from.sin_port)};
}

bool udp_send_raw(uint16_t src_port, const std::string& payload, uint16_t port)
{
    // A raw socket needs CAP_NET_RAW. Without IP_HDRINCL the kernel adds the IP header, so the
    // packet starts with the UDP header.
    const Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    if (fd < 0)
        return false;
    std::string packet(sizeof(udphdr), '\0');
    udphdr h{};
    h.source = htons(src_port);
    h.dest = htons(port);
    // Covers the 8-byte header plus the payload; a 5-byte payload gives 13.
    h.len = htons(static_cast<uint16_t>(sizeof h + payload.size()));
    h.check = 0;  // no checksum, which IPv4 allows
    memcpy(packet.data(), &h, sizeof h);
    packet += payload;
    const sockaddr_in a = ipv4("127.0.0.1", port);
    // True only when the whole packet went out in one send.
    return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                  sizeof a) == static_cast<ssize_t>(packet.size());
}

long rmem_max(void)
{
    FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
    if (f == nullptr)
        return -1;
    char text[32] = {};
    const bool read = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    return read ? strtol(text, nullptr, 10) : -1;
}

std::string queue_notice(void)
{
    const long cap = rmem_max();
    if (cap >= RECEIVE_QUEUE_BYTES)
        return "";
    const std::string asked = std::to_string(RECEIVE_QUEUE_BYTES);
    return "router: receive queue capped at " + std::to_string(cap) + " bytes, not the " + asked +
           " asked for; raise the cap with: sysctl -w net.core.rmem_max=" + asked + "\n";
}

std::string router_err(const ProcPtr& p)
{
    const std::string err = proc_err(p);
    const std::string notice = queue_notice();
    // Checks the start of err against the notice. An empty notice always matches, so all of err is
    // returned.
    if (err.compare(0, notice.size(), notice) != 0)
        return "(no start notice \"" + notice + "\") " + err;
    return err.substr(notice.size());
}

int proc_udp_queue(const ProcPtr& p, uint16_t port)
{
    // A pidfd lets the target's descriptors be copied with pidfd_getfd, which needs permission to
    // trace that process. Without it every copy fails, and -1 results.
    const Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0)));
    if (pidfd < 0)
        return -1;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(p->pid) + "/fd";
    // An unreadable directory leaves ec set and yields no entries, giving -1.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto target = static_cast<int>(strtol(entry.path().filename().c_str(), nullptr, 10));
        const Fd fd(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.fd, target, 0)));
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        int type = 0;
        socklen_t tlen = sizeof type;
        // Keeps only an IPv4 datagram socket bound locally to port; the first such socket answers.
        if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 ||
            type != SOCK_DGRAM || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 ||
            a.sin_family != AF_INET || ntohs(a.sin_port) != port)
            continue;
        int queue = -1;
        socklen_t qlen = sizeof queue;
        // The copy refers to the same socket, so the value read is the target's own.
        return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, &qlen) == 0 ? queue : -1;
    }
    return -1;
}

long udp_queued_bytes(uint16_t port)
{
    FILE* f = fopen("/proc/net/udp", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    long queued = -1;
    // "sl: local_address:port rem_address:port st tx_queue:rx_queue ...", in hex
    while (queued < 0 && fgets(line, sizeof line, f) != nullptr) {
        char* local = strchr(line, ':');
        char* local_port = local != nullptr ? strchr(local + 1, ':') : nullptr;
        if (local_port == nullptr || strtoul(local_port + 1, nullptr, 16) != port)
            continue;
        // Past the remote address and the state to "tx_queue:rx_queue".
        char* field = local_port + 1;
        for (int skip = 0; skip < 3 && field != nullptr; skip++)
            field = strchr(field + 1, ' ');
        char* rx = field != nullptr ? strchr(field, ':') : nullptr;
        if (rx != nullptr)
            queued = static_cast<long>(strtoul(rx + 1, nullptr, 16));
    }
    fclose(f);
    // -1 when no socket on this port was found.
    return queued;
}
