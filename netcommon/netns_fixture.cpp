/*
 * Gives each test a pair of network namespaces joined by a veth pair (eth0 in the test namespace,
 * peer0 in its peer), a scratch directory and a per-namespace resolver file under /etc/netns,
 * along with process and file helpers. Names carry kPrefix, the creating pid and a counter, so
 * each constructor first finds and removes what a dead test process left behind. run_cmd runs a
 * program with captured output and a time limit; exec wraps it in ip netns exec with a shell check
 * that /etc/resolv.conf really is the namespace's file. The destructor stops spawned processes
 * first, then deletes the namespaces, /etc/netns entry and scratch directory.
 */
#include "netns_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Its length without the NUL, sizeof kPrefix - 1, is used for matching names.
const char kPrefix[] = "vemo-nt";

// Keeps several NetNs objects of one process apart.
int counter = 0;

// Quotes for sh: each ' becomes '\'', so a'b turns into 'a'\''b'.
std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::vector<pid_t> netns_pids(const std::string& ns) {
    std::vector<pid_t> pids;
    CmdResult r = run_cmd({"ip", "netns", "pids", ns}, 10);
    std::istringstream in(r.out);
    long p;
    while (in >> p) {
        // Skips pid 1 and ourselves; output that is not a number ends the loop, so a failed
        // command yields no pids.
        if (p > 1 && p != getpid()) pids.push_back((pid_t)p);
    }
    return pids;
}

// Ends the processes still running inside `ns` (only ones a test of ours
// started there), then deletes it.
void remove_netns(const std::string& ns) {
    std::vector<pid_t> pids = netns_pids(ns);
    for (pid_t p : pids) kill(p, SIGTERM);
    // Up to 50 rounds of 100 ms, about five seconds, for SIGTERM to work.
    for (int i = 0; i < 50 && !pids.empty(); ++i) {
        std::vector<pid_t> alive;
        for (pid_t p : pids) {
            // Reaping our own children matters: a zombie still answers kill(p, 0), so without
            // waitpid it would look alive until SIGKILL.
            waitpid(p, nullptr, WNOHANG);
            if (kill(p, 0) == 0) alive.push_back(p);
        }
        pids = alive;
        if (!pids.empty()) usleep(100 * 1000);
    }
    for (pid_t p : pids) kill(p, SIGKILL);
    sh("ip netns del " + q(ns) + " 2>/dev/null");
}

void remove_etc_netns(const std::string& ns) {
    sh("rm -rf " + q("/etc/netns/" + ns));
    // rmdir fails on a non-empty directory, so other namespaces' entries survive.
    rmdir("/etc/netns");  // only when nothing else is left in it
}

// Entries of `dir` named by one of our namespaces whose creating test
// process is gone.
std::vector<std::string> stale_entries(const char* dir) {
    std::vector<std::string> stale;
    DIR* d = opendir(dir);
    if (!d) return stale;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
        // strtol stops at the '-' before the counter, so vemo-nt1234-1 and its peer vemo-nt1234-1p
        // both yield 1234.
        long pid = strtol(n.c_str() + sizeof kPrefix - 1, nullptr, 10);
        if (pid <= 0 || pid == getpid()) continue;
        // Only ESRCH proves the process gone; a live process or an EPERM error keeps the entry.
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        stale.push_back(n);
    }
    closedir(d);
    return stale;
}

void remove_stale() {
    for (const std::string& n : stale_entries("/run/netns")) {
        remove_netns(n);
        remove_etc_netns(n);
    }
    // Scratch directories are named NAME.XXXXXX, so the same prefix and pid rule finds them.
    for (const std::string& n : stale_entries("/tmp")) sh("rm -rf " + q("/tmp/" + n));
}

}  // namespace

CmdResult run_cmd(const std::vector<std::string>& argv, int timeout_s) {
    CmdResult r;
    int out[2], err[2];
    if (pipe(out) != 0) return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        // Standard input from /dev/null keeps the child from waiting for input.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127, as a shell reports a command that could not be run.
        _exit(127);
    }
    // The parent must close the write ends, or reads would never see end of file once the child
    // exits.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dest[2] = {&r.out, &r.err};
    int open_fds = 2;
    // Whole-second resolution and the > test allow up to timeout_s + 1 seconds.
    time_t deadline = time(nullptr) + timeout_s;
    bool killed = false;
    while (open_fds > 0) {
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // The 500 ms poll bounds how late the deadline is noticed; EINTR just repeats the loop.
        if (poll(fds, 2, 500) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so a closed pipe returns 0 and is dropped.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Status is set only on a normal exit that was not killed; a signal or time-out keeps the
    // default.
    if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// The raw system() status, so only an exit code of 0 counts as success.
bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // The marker tests compare against when a file must not exist.
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string writeback_line(const std::string& address, const std::string& netmask, const std::string& gw,
                           const std::string& dns1, const std::string& dns2) {
    // The exact line netconfgen prints before writing back, trailing newline included.
    return "update network_settings set address='" + address + "', subnetmask='" + netmask + "', gateway='" +
           gw + "', dnsserver='" + dns1 + "', dnsserver2='" + dns2 + "' where lan_index='1'\n";
}

NetNs::NetNs() {
    remove_stale();
    // E.g. vemo-nt1234-1 for the first object of process 1234; the peer gets a trailing p.
    name_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter);
    peer_ = name_ + "p";
    std::string tmpl = "/tmp/" + name_ + ".XXXXXX";
    if (!mkdtemp(&tmpl[0])) return;
    dir_ = tmpl;
    // Steps run in order and stop at the first failure; the veth's peer end is created directly in
    // the peer namespace.
    ok_ = sh("ip netns add " + name_) && sh("ip netns add " + peer_) &&
          ip("link add eth0 type veth peer name peer0 netns " + peer_) && ip("link set lo up") &&
          peer_ip("link set lo up") && peer_ip("link set peer0 up") && sh("mkdir -p /etc/netns/" + name_);
    // ip netns exec bind-mounts files from /etc/netns/NAME over /etc, so the resolver file must
    // exist before any exec.
    if (ok_) write_file(resolv_path(), "");
}

NetNs::~NetNs() {
    // Spawned children are reaped before remove_netns looks for leftovers in the namespace.
    for (pid_t p : spawned_) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
    if (!name_.empty()) {
        remove_netns(name_);
        remove_netns(peer_);
        remove_etc_netns(name_);
    }
    if (!dir_.empty()) sh("rm -rf " + q(dir_));
}

// name_ goes unquoted; it holds only the prefix, digits and '-'.
bool NetNs::ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }

bool NetNs::peer_ip(const std::string& args) const { return sh("ip -n " + peer_ + " " + args); }

CmdResult NetNs::exec(const std::vector<std::string>& argv, const std::string& path_prefix) const {
    std::vector<std::string> full = {
        "ip",
        "netns",
        "exec",
        name_,
        "sh",
        "-c",
        "[ /etc/resolv.conf -ef " + q(resolv_path()) +
            " ] || { echo 'resolver file of the namespace not in place' >&2; exit 97; }; exec \"$@\"",
        "sh"};
    if (!path_prefix.empty()) {
        const char* path = getenv("PATH");
        full.push_back("env");
        full.push_back("PATH=" + path_prefix + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return run_cmd(full);
}

pid_t NetNs::spawn_in_peer(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        // Appends both output streams to log; if it cannot be opened, the parent's streams are
        // kept.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<std::string> full = {"ip", "netns", "exec", peer_};
        full.insert(full.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Only a successful fork is recorded; -1 is returned unrecorded.
    if (pid > 0) spawned_.push_back(pid);
    return pid;
}
