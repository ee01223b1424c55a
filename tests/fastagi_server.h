// A callrouter FastAGI server for a test: started on a free port of the
// loopback address with the test's own environment (MYSQL_UNIX_PORT: the
// private database, or whatever `env` says), its standard error kept in a
// file, stopped with SIGTERM when the object goes.
#ifndef VEMO_TESTS_FASTAGI_SERVER_H
#define VEMO_TESTS_FASTAGI_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

class FastAgiServer {
public:
    // `env`: "NAME=value" in place of the test's own variable of that name.
    explicit FastAgiServer(const std::string& program, const std::vector<std::string>& env = {});
    ~FastAgiServer();
    FastAgiServer(const FastAgiServer&) = delete;
    FastAgiServer& operator=(const FastAgiServer&) = delete;

    bool ok() const { return !address_.empty(); }
    // "127.0.0.1:PORT", for AgiRunOptions::fastagi.
    const std::string& address() const { return address_; }
    // Everything the server has said on standard error so far.
    std::string err() const;
    // Stops it (SIGTERM) and returns its exit status, -1 when a signal or
    // the timeout ended it (it is then killed).
    int stop(double timeout_seconds = 20);
    bool running() const;

private:
    pid_t pid_ = -1;
    std::string err_path_;
    std::string address_;
    int status_ = -1;
};

// The server the call-path tests place their calls with when they run in
// FastAGI mode (VEMO_TEST_FASTAGI=1 in the environment), started on first
// use and stopped at exit; null in process mode.
FastAgiServer* shared_fastagi_server(const std::string& program);

#endif
