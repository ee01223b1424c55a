/*
 * Starts one program in its own process group and reads its standard output and standard error
 * through two close-on-exec pipes until both reach end of file. A single deadline, fixed at the
 * start, bounds both the reading and the later waiting; crossing it kills the whole group. The
 * result records the exit status, the signal or the timeout.
 */
#include "run_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "agi_peer.h"
#include "files.h"
#include "monotonic_clock.h"
#include "temp_dir.h"

namespace {

// The program and everything it started, by its process group.
void kill_all(pid_t pid) {
    // Falls back to the single process when signalling the group fails.
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

}  // namespace

CmdResult run_cmd(const std::vector<std::string>& argv, const CmdOptions& opts) {
    CmdResult r;
    // An empty argv returns status -1 without starting anything.
    if (argv.empty()) return r;
    // Everything the child needs is prepared before the fork; it only execs.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = environment_with(opts.env);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // Close-on-exec, so that a program started by another thread at the
    // same time does not hold these pipes open.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both call setpgid, so the group exists before kill_all can need it,
        // whichever runs first.
        setpgid(0, 0);
        // An ignored SIGPIPE in the test process would survive exec.
        signal(SIGPIPE, SIG_DFL);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Without these closes the parent would hold the write ends, and the reads would never see end
    // of file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    setpgid(pid, pid);  // whichever of the two runs first

    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dest[2] = {&r.out, &r.err};
    int open_fds = 2;
    const double deadline = monotonic_seconds() + opts.timeout_seconds;
    while (open_fds > 0) {
        const double left = deadline - monotonic_seconds();
        if (left <= 0) {
            kill_all(pid);
            r.timed_out = true;
            break;
        }
        // The +1 ms keeps a sub-millisecond remainder from becoming a zero timeout: 0.0004 s left
        // gives 1 ms.
        const int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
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

    // The outputs are closed; the program itself may still be on its way out.
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return r;
        // The deadline still applies when the program closed its outputs but lingers.
        if (!r.timed_out && monotonic_seconds() > deadline) {
            kill_all(pid);
            r.timed_out = true;
        }
        usleep(1000);
    }
    // After a timeout status stays -1, even if the program then exited normally.
    if (WIFEXITED(status) && !r.timed_out) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

CmdResult run_python(const std::string& program, const std::string& data) {
    TempDir dir("vemo-python");
    write_file(dir / "data", data);
    // The data file is removed along with dir once the run returns.
    return run_cmd({"python3", "-c", program, dir / "data"});
}
