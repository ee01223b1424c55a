/*
 * Gives each test a pair of network namespaces and removes them again. Every name is kPrefix, the
 * creating process's pid and a per-process counter, which lets a later run tell leftovers from
 * live namespaces by asking whether that pid still exists. The constructor first clears such
 * leftovers, then builds both namespaces through chained `ip` commands. exec() wraps each run in a
 * shell check that the resolver mount is in place. The destructor stops spawned processes before
 * deleting the namespaces and the /etc/netns entry.
 */
#include "netns_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "files.h"

namespace {

// Shared by namespace names, peer names and scratch directories; stale_entries parses the pid that
// directly follows it.
const char kPrefix[] = "vemo-nt";

// Raised once per NetNs, so several in one process get distinct names.
int counter = 0;

// Runs a shell command; true when it exited 0. What it said on standard
// error goes to the test's log.
bool sh(const std::string& cmd) {
    // Uses run_cmd's default 60-second timeout; standard output is copied to the test's output
    // too.
    const CmdResult r = run_cmd({"sh", "-c", cmd});
    fputs(r.out.c_str(), stdout);
    fputs(r.err.c_str(), stderr);
    return r.status == 0;
}

// Single-quotes s for sh, turning each embedded quote into '\'' (close, escaped quote, reopen);
// for example a'b becomes 'a'\''b'.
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
    CmdResult r = run_cmd({"ip", "netns", "pids", ns}, {{}, 10});
    std::istringstream in(r.out);
    long p;
    while (in >> p) {
        // Leaves out pid 1 and the test process itself, so the cleanup never signals either.
        if (p > 1 && p != getpid()) pids.push_back((pid_t)p);
    }
    return pids;
}

// Ends the processes still running inside `ns` (only ones a test of ours
// started there), then deletes it.
void remove_netns(const std::string& ns) {
    std::vector<pid_t> pids = netns_pids(ns);
    for (pid_t p : pids) kill(p, SIGTERM);
    // SIGTERM first, then up to 50 checks 100 ms apart (about five seconds). waitpid reaps those
    // that are our children, so that kill(p, 0) stops finding them as zombies. Whatever still runs
    // gets SIGKILL.
    for (int i = 0; i < 50 && !pids.empty(); ++i) {
        std::vector<pid_t> alive;
        for (pid_t p : pids) {
            waitpid(p, nullptr, WNOHANG);
            if (kill(p, 0) == 0) alive.push_back(p);
        }
        pids = alive;
        if (!pids.empty()) usleep(100 * 1000);
    }
    for (pid_t p : pids) kill(p, SIGKILL);
    // Standard error is dropped and the result ignored, so deleting a namespace that is already
    // gone stays quiet.
    sh("ip netns del " + q(ns) + " 2>/dev/null");
}

void remove_etc_netns(const std::string& ns) {
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns, ec);
    // rmdir only removes an empty directory, so this is a no-op while another namespace still has
    // an entry.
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
        // sizeof counts the terminating NUL, hence the -1.
        if (n.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
        // strtol stops at the first non-digit: "vemo-nt4242-3", its peer "vemo-nt4242-3p" and the
        // scratch folder "vemo-nt4242-3.AbCdEf" all yield 4242.
        long pid = strtol(n.c_str() + sizeof kPrefix - 1, nullptr, 10);
        if (pid <= 0 || pid == getpid()) continue;
        // Only ESRCH shows the process is gone; EPERM means it exists under another user, so its
        // entries stay.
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
    for (const std::string& n : stale_entries("/tmp")) {
        std::error_code ec;
        std::filesystem::remove_all("/tmp/" + n, ec);
    }
}

// A name of its own for each namespace of this process.
std::string next_name() {
    // For example, the second NetNs of pid 4242 is "vemo-nt4242-2".
    return std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::string writeback_line(const std::string& address, const std::string& netmask, const std::string& gw,
                           const std::string& dns1, const std::string& dns2) {
    // Values go in verbatim between single quotes.
    return "update network_settings set address='" + address + "', subnetmask='" + netmask + "', gateway='" +
           gw + "', dnsserver='" + dns1 + "', dnsserver2='" + dns2 + "' where lan_index='1'\n";
}

// Members initialise in declaration order (name_, peer_, dir_), so peer_ and dir_ can build on
// name_.
NetNs::NetNs() : name_(next_name()), peer_(name_ + "p"), dir_(name_) {
    remove_stale();
    if (dir_.path.empty()) return;
    // The && chain stops at the first failing step and leaves ok_ false; eth0 is created here
    // while its peer0 end is placed straight into the peer namespace.
    ok_ = sh("ip netns add " + name_) && sh("ip netns add " + peer_) &&
          ip("link add eth0 type veth peer name peer0 netns " + peer_) && ip("link set lo up") &&
          peer_ip("link set lo up") && peer_ip("link set peer0 up") && sh("mkdir -p /etc/netns/" + name_);
    // An empty file gives `ip netns exec` something to mount, which exec's check then finds.
    if (ok_) write_file(resolv_path(), "");
}

NetNs::~NetNs() {
    // Blocking waitpid reaps each child before its namespace is deleted.
    for (pid_t p : spawned_) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
    if (!name_.empty()) {
        remove_netns(name_);
        remove_netns(peer_);
        remove_etc_netns(name_);
    }
}

// name_ goes unquoted, as next_name only builds it from the prefix, digits and '-'.
bool NetNs::ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }

bool NetNs::peer_ip(const std::string& args) const { return sh("ip -n " + peer_ + " " + args); }

CmdResult NetNs::exec(const std::vector<std::string>& argv, const std::string& path_prefix) const {
    // `-ef` holds only when both paths are the same file, i.e. the mount is in place; otherwise
    // exit 97. The trailing "sh" becomes $0, so argv arrives as "$@" and replaces the shell.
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
        // Falls back to a fixed PATH when the test itself has none.
        full.push_back("PATH=" + path_prefix + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return run_cmd(full);
}

pid_t NetNs::spawn_in_peer(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        // Appended, so several runs can share one log; if it cannot be opened, the child keeps the
        // test's own output.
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
    // Only successful forks are recorded; a failed fork returns -1 to the caller.
    if (pid > 0) spawned_.push_back(pid);
    return pid;
}
