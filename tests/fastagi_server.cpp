/*
 * Runs the given program as a child in FastAGI mode on a loopback port the system picks, with its
 * standard error sent to a temporary file. The constructor learns the chosen address by polling
 * that file for the line the server prints once it listens. running() checks the child without
 * reaping it, so stop() can still collect its exit status. The destructor stops the child and
 * deletes the file.
 */
#include "fastagi_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "agi_peer.h"
#include "files.h"
#include "monotonic_clock.h"

FastAgiServer::FastAgiServer(const std::string& program, const std::vector<std::string>& env) {
    char name[] = "/tmp/vemo-fastagi-err.XXXXXX";
    // O_CLOEXEC keeps this descriptor out of the exec'd program, except for the copy dup2 places
    // on descriptor 2, since dup2 does not carry the flag over.
    const int err_fd = mkostemp(name, O_CLOEXEC);
    // No child is started here, and address_ stays empty, so ok() is false.
    if (err_fd < 0) return;
    err_path_ = name;

    std::vector<std::string> env_strings = environment_with(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string listen = "127.0.0.1:0";
    // Port 0 lets the system choose a free port, which the server then reports on standard error.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--fastagi"), &listen[0], nullptr};

    pid_ = fork();
    if (pid_ == 0) {
        // An ignored SIGPIPE would survive execve, so the child gets the default back first.
        signal(SIGPIPE, SIG_DFL);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(err_fd, 2);
        execve(program.c_str(), argv, envp.data());
        // Reached only when execve fails.
        _exit(127);
    }
    close(err_fd);
    if (pid_ < 0) return;

    // It says where it listens once the socket is open.
    const std::string marker = "FastAGI server on ";
    // Polls every 5 ms for up to 20 s and stops early if the child exits; on timeout address_
    // stays empty.
    for (const double deadline = monotonic_seconds() + 20; monotonic_seconds() < deadline && running();) {
        const std::string said = err();
        const size_t at = said.find(marker);
        // Waiting for the newline after the port keeps a half-written line from being taken.
        const size_t end = at == std::string::npos ? at : said.find('\n', at);
        if (end != std::string::npos) {
            address_ = said.substr(at + marker.size(), end - at - marker.size());
            return;
        }
        usleep(5000);
    }
}

FastAgiServer::~FastAgiServer() {
    stop();
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

std::string FastAgiServer::err() const { return err_path_.empty() ? "" : read_file(err_path_); }

bool FastAgiServer::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an exited child waitable for stop(); si_pid stays 0 while the child has not
    // exited.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int FastAgiServer::stop(double timeout_seconds) {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    const double deadline = monotonic_seconds() + timeout_seconds;
    pid_t w;
    while ((w = waitpid(pid_, &status, WNOHANG)) == 0 && monotonic_seconds() < deadline) usleep(5000);
    // w == 0 means the child outlived the timeout, so it is killed and reaped and reported as -1.
    if (w == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status_ = -1;
    } else {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Later calls, including the destructor's, return the saved status without signalling again.
    pid_ = -1;
    return status_;
}

FastAgiServer* shared_fastagi_server(const std::string& program) {
    const char* mode = getenv("VEMO_TEST_FASTAGI");
    if (!mode || strcmp(mode, "1") != 0) return nullptr;
    // The lock makes concurrent first calls create only one server; later calls ignore `program`.
    // The static unique_ptr deletes the server at exit, which stops the child.
    static std::mutex mutex;
    static std::unique_ptr<FastAgiServer> server;
    std::lock_guard<std::mutex> lock(mutex);
    if (!server) server = std::make_unique<FastAgiServer>(program);
    return server.get();
}
