/*
 * Plays the Asterisk side of an AGI call for tests. run_agi either forks the program with pipes on
 * its standard input and output or, when fastagi is set, connects to a FastAGI server over TCP;
 * both paths hand their descriptors to converse, which writes the environment block and answers
 * each command line until the other side closes, the deadline passes or hang_up fires. Answers
 * come from the responder when it returns text, otherwise from built-in GET/SET VARIABLE handling,
 * and every command, reply, get, set and unknown line is recorded in the AgiRunResult. The hung_up
 * flag is shared between converse and each path's hang_up lambda, which sets it first and runs
 * only once.
 */
#include "agi_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "monotonic_clock.h"

namespace {

// agi_request carries the program's base name after the last '/', or the whole path when it has
// none, since npos + 1 is 0. FastAGI runs put the network keys first; each argument becomes
// agi_arg_N, counting from 1.
std::vector<std::pair<std::string, std::string>> default_block(const AgiRunOptions& o) {
    std::string base = o.program.substr(o.program.find_last_of('/') + 1);
    std::vector<std::pair<std::string, std::string>> b;
    if (!o.fastagi.empty()) {
        b = {{"agi_network", "yes"},
             {"agi_network_script", base},
             {"agi_request", "agi://" + o.fastagi + "/" + base}};
    } else {
        b = {{"agi_request", base}};
    }
    b.insert(b.end(), {
                          {"agi_channel", "SIP/door1-00000001"},
                          {"agi_language", "de"},
                          {"agi_type", "SIP"},
                          {"agi_uniqueid", "1765540000.1"},
                          {"agi_version", "20.5.0"},
                          {"agi_callerid", "door1"},
                          {"agi_calleridname", "Haustuer"},
                          {"agi_callingpres", "0"},
                          {"agi_callingani2", "0"},
                          {"agi_callington", "0"},
                          {"agi_callingtns", "0"},
                          {"agi_dnid", "101"},
                          {"agi_rdnis", "unknown"},
                          {"agi_context", "from-door"},
                          {"agi_extension", "101"},
                          {"agi_priority", "2"},
                          {"agi_enhanced", "0.0"},
                          {"agi_accountcode", ""},
                          {"agi_threadid", "140245837866752"},
                      });
    for (size_t i = 0; i < o.args.size(); ++i) {
        b.emplace_back("agi_arg_" + std::to_string(i + 1), o.args[i]);
    }
    return b;
}

// Loops over partial writes and retries on EINTR; any other error returns false, which the callers
// here ignore.
bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// line arrives without its newline, and 13 is the length of both command prefixes. Example: SET
// VARIABLE A "b" records ("A", "b"); only one pair of surrounding quotes is stripped, and blanks
// inside the value stay.
std::string answer(const std::string& line, const AgiRunOptions& o, AgiRunResult& r) {
    if (o.responder) {
        std::string a = o.responder(line);
        if (!a.empty()) return a;
    }
    if (line.rfind("GET VARIABLE ", 0) == 0) {
        std::string name = line.substr(13);
        r.gets.push_back(name);
        auto it = o.variables.find(name);
        // A name absent from o.variables answers result=0 with no value.
        if (it == o.variables.end()) return "200 result=0\n";
        return "200 result=1 (" + it->second + ")\n";
    }
    if (line.rfind("SET VARIABLE ", 0) == 0) {
        std::string rest = line.substr(13);
        size_t sp = rest.find(' ');
        std::string name = rest.substr(0, sp);
        std::string value;
        if (sp != std::string::npos) {
            value = rest.substr(sp + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
        }
        r.sets.emplace_back(name, value);
        return "200 result=1\n";
    }
    r.unknown.push_back(line);
    return "510 Invalid or unknown command\n";
}

}  // namespace

// Searches from the end, so the latest SET of name wins; "<unset>" is returned when it was never
// set.
std::string AgiRunResult::last(const std::string& name) const {
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    return "<unset>";
}

std::vector<std::string> AgiRunResult::set_list() const {
    std::vector<std::string> v;
    for (const auto& s : sets) v.push_back(s.first + "=" + s.second);
    return v;
}

namespace {

// Connects to a FastAGI server at "HOST:PORT"; -1 when it cannot.
int connect_fastagi(const std::string& address) {
    // Splitting at the last colon lets "[::1]:4573" yield host "::1": a host starting with '['
    // loses its first and last characters. Each resolved address is tried until one connects.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int one = 1;
        // TCP_NODELAY sends each short line at once instead of holding it to coalesce with later
        // data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// The conversation itself, on `rfd` and `wfd`, until the program closes its
// side, the peer hangs up (`hang_up`) or the deadline passes.
void converse(const AgiRunOptions& o, AgiRunResult& r, int rfd, int wfd, double deadline, bool& hung_up,
              const std::function<void()>& hang_up) {
    // The block is "name: value" lines ended by a blank line, with env_block replacing the
    // defaults when it is not empty; hangup_after 0 hangs up before the first command.
    std::string block;
    for (const auto& kv : o.env_block.empty() ? default_block(o) : o.env_block) {
        block += kv.first + ": " + kv.second + "\n";
    }
    block += "\n";
    write_all(wfd, block);
    if (o.hangup_after == 0) hang_up();

    std::string pending;
    int answered = 0;
    while (!hung_up) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd p{rfd, POLLIN, 0};
        // The +1 keeps the timeout above zero when under a millisecond is left, so poll waits
        // instead of returning at once.
        int pr = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (pr < 0 && errno == EINTR) continue;
        // Timeouts and errors loop back to the deadline check.
        if (pr <= 0) continue;
        char buf[4096];
        ssize_t n = read(rfd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // program closed its output
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read may hold several lines or part of one; complete lines are answered in order, and
        // the rest stays pending. Once hang_up has run, later lines go unanswered.
        while (!hung_up && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            r.commands.push_back(line);
            r.replies.push_back(answer(line, o, r));
            write_all(wfd, r.replies.back());
            // With hangup_after 2, the hang-up follows right after the second reply is written.
            if (o.hangup_after > 0 && ++answered >= o.hangup_after) hang_up();
        }
    }
}

AgiRunResult run_over_tcp(const AgiRunOptions& o) {
    AgiRunResult r;
    signal(SIGPIPE, SIG_IGN);
    const double started = monotonic_seconds();
    const double deadline = started + o.timeout_seconds;
    const int fd = connect_fastagi(o.fastagi);
    if (fd < 0) return r;
    bool hung_up = false;
    // Sends the HANGUP line and then shuts down only the write side, so the server's remaining
    // output can still be read below.
    auto hang_up = [&]() {
        if (hung_up) return;
        hung_up = true;
        write_all(fd, "HANGUP\n");
        shutdown(fd, SHUT_WR);
    };
    converse(o, r, fd, fd, deadline, hung_up, hang_up);
    // The call is over when the server closes the connection; what it
    // still writes after a hang-up goes unanswered.
    while (hung_up && !r.timed_out) {
        pollfd p{fd, POLLIN, 0};
        const double left = deadline - monotonic_seconds();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) == 0) {
            r.timed_out = true;
            break;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(fd);
    // Over TCP there is no process: the run counts as exited with status 0 unless it timed out. A
    // failed connect returns r as default-constructed.
    r.exited = !r.timed_out;
    r.exit_status = r.exited ? 0 : -1;
    r.wall_seconds = monotonic_seconds() - started;
    return r;
}

}  // namespace

// Copies the process environment, drops each entry whose name an entry of add shares, and appends
// add at the end. The match includes the '=', so "PATH=x" replaces "PATH=..." but not "PATHX=...".
std::vector<std::string> environment_with(const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& a : add) {
            const size_t name_end = a.find('=') + 1;
            if (entry.compare(0, name_end, a, 0, name_end) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

AgiRunResult run_agi(const AgiRunOptions& o) {
    if (!o.fastagi.empty()) return run_over_tcp(o);
    AgiRunResult r;
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps these descriptors out of the program; the copies dup2 puts on 0 and 1 do not
    // carry the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return r;

    // Everything the child needs is prepared before the fork: several peers
    // may run from threads at once, and the child only execs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(o.program.c_str()));
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = environment_with(o.process_env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // Standard error goes to an unlinked file: it cannot fill a pipe that
    // nobody reads while the program waits for its next answer.
    int err_fd = -1;
    if (o.capture_stderr) {
        char name[] = "/tmp/vemo-agi-err.XXXXXX";
        // Unlinked at once, the file lives on only through err_fd and vanishes when that is
        // closed.
        err_fd = mkostemp(name, O_CLOEXEC);
        if (err_fd >= 0) unlink(name);
    }

    const double started = monotonic_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        // The program starts with default signal handling, as under Asterisk;
        // our own SIGPIPE setting must not leak through exec.
        signal(SIGPIPE, SIG_DFL);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        execve(o.program.c_str(), argv.data(), envp.data());
        // 127 reports a failed exec to the parent.
        _exit(127);
    }
    // The parent closes the child's ends so that, once the child is gone, the pipes report end of
    // input or EPIPE.
    close(to_child[0]);
    close(from_child[1]);
    int wfd = to_child[1], rfd = from_child[0];
    signal(SIGPIPE, SIG_IGN);

    const double deadline = monotonic_seconds() + o.timeout_seconds;
    bool hung_up = false;
    // Closing both pipes gives the program end of input and failing writes; SIGHUP is sent only
    // when o.sighup is set.
    auto hang_up = [&]() {
        if (hung_up) return;
        hung_up = true;
        close(wfd);
        close(rfd);
        if (o.sighup) kill(pid, SIGHUP);
    };

    converse(o, r, rfd, wfd, deadline, hung_up, hang_up);
    // Without a hang-up, the parent's ends are closed here, after the program closed its output or
    // the deadline passed.
    if (!hung_up) {
        close(wfd);
        close(rfd);
    }

    int status = 0;
    rusage usage{};
    // Polls every 200 microseconds without blocking so the deadline still applies; once past it,
    // the program is killed and reaped with a blocking wait.
    for (;;) {
        pid_t w = wait4(pid, &status, WNOHANG, &usage);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (monotonic_seconds() > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        usleep(200);
    }
    if (err_fd >= 0) {
        char buf[4096];
        ssize_t n;
        // The child's writes moved the shared file offset, so it is rewound before reading.
        lseek(err_fd, 0, SEEK_SET);
        while ((n = read(err_fd, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
        close(err_fd);
    }
    r.wall_seconds = monotonic_seconds() - started;
    r.max_rss_kib = usage.ru_maxrss;
    // Either exited or term_signal is filled, by how the child ended.
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.term_signal = WTERMSIG(status);
    }
    return r;
}
