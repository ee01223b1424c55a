// Runs a program for a test and collects what it did. For AGI programs,
// which talk to Asterisk over their pipes, see run_agi() in agi_peer.h.
#ifndef VEMO_RUN_CMD_H
#define VEMO_RUN_CMD_H

#include <string>
#include <vector>

struct CmdResult {
    int status = -1;  // exit status; -1 when a signal ended it, it ran past the timeout or never started
    int signal = 0;   // the signal that ended it (SIGKILL after the timeout)
    bool timed_out = false;  // killed after the timeout
    std::string out;         // standard output
    std::string err;         // standard error
};

struct CmdOptions {
    // "NAME=value" for the program, in place of the test's own variable of
    // that name; all others are inherited.
    std::vector<std::string> env;
    // A guard against a run that never ends, not a measure of speed.
    double timeout_seconds = 60;
};

// Runs argv[0] (looked up on PATH) with argv as its arguments, standard
// input from /dev/null, and collects standard output and standard error
// apart until both are closed. The program gets a process group of its
// own; past the timeout that group (the program and whatever it started)
// is killed. Safe to call from several threads at once.
CmdResult run_cmd(const std::vector<std::string>& argv, const CmdOptions& opts = {});

// Runs the Python 3 program `program` (its text) with one argument, the
// name of a file holding `data`: for checking a program's output with
// Python's own strict parsers (json, say).
CmdResult run_python(const std::string& program, const std::string& data);

#endif
