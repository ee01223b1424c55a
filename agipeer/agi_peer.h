// The AGI peer: plays Asterisk on the other end of an AGI program's pipes.
// vemo-call drives one callrouter step with it, the benchmark times the
// programs with it and the tests check what callrouter says and sets.
//
// run_agi() starts the program with its arguments, sends an environment
// block like Asterisk's (agi_* lines ended by a bare newline) and answers
// every command line the way Asterisk does:
//   GET VARIABLE name   -> "200 result=1 (value)" from `variables`, or
//                          "200 result=0" when the variable is unset
//   SET VARIABLE n "v"  -> "200 result=1", recorded in order
//   anything else       -> "510 Invalid or unknown command", recorded
// It can hang up after N commands (close both pipes, optionally SIGHUP, as
// Asterisk does when the caller hangs up) and kills the program when it
// runs past its timeout. It can also place the call with a FastAGI server
// over TCP (AgiRunOptions::fastagi).
#ifndef VEMO_AGI_PEER_H
#define VEMO_AGI_PEER_H

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct AgiRunOptions {
    std::string program;
    // "HOST:PORT" of a FastAGI server: the call is placed there over TCP,
    // as Asterisk's AGI(agi://HOST:PORT/NAME,ARGS) does, instead of
    // starting `program` (whose base name is the NAME). The default block
    // then says agi_network: yes, and hanging up sends Asterisk's "HANGUP"
    // line before the connection is closed. process_env and sighup do not
    // apply; the result counts as an exit with status 0 when the server
    // closed the connection.
    std::string fastagi;
    std::vector<std::string> args;
    // Environment block lines (name, value). Empty: a realistic default
    // block built from the program and its arguments.
    std::vector<std::pair<std::string, std::string>> env_block;
    // Channel variables answered to GET VARIABLE.
    std::map<std::string, std::string> variables;
    // Extra process environment ("NAME=value"); the caller's own is inherited.
    std::vector<std::string> process_env;
    // Close the channel after answering this many commands (-1: never).
    // 0 hangs up right after the environment block.
    int hangup_after = -1;
    // Send SIGHUP to the program when hanging up.
    bool sighup = true;
    // Answer for a command line before the default rules; return "" to fall
    // through. The answer is sent as given (include the trailing newline).
    std::function<std::string(const std::string& line)> responder;
    double timeout_seconds = 20.0;
    // Collect the program's standard error in AgiRunResult::err instead of
    // passing it through.
    bool capture_stderr = false;
};

struct AgiRunResult {
    std::vector<std::string> commands;                      // every line received, newline removed
    std::vector<std::string> replies;                       // the answer to each command, newline kept
    std::vector<std::pair<std::string, std::string>> sets;  // SET VARIABLE (name, value) in order
    std::vector<std::string> gets;                          // GET VARIABLE names in order
    std::vector<std::string> unknown;                       // lines answered 510
    bool exited = false;                                    // ended by exit (not by a signal)
    int exit_status = -1;
    int term_signal = 0;
    bool timed_out = false;   // killed after the timeout
    double wall_seconds = 0;  // from start to the end of the program
    long max_rss_kib = 0;     // the program's peak resident set
    std::string err;          // standard error, with capture_stderr

    // The value of the last SET of `name`, or "<unset>".
    std::string last(const std::string& name) const;
    // "NAME=value" for every SET, in order.
    std::vector<std::string> set_list() const;
};

AgiRunResult run_agi(const AgiRunOptions& opts);

// This process's environment with `add` ("NAME=value") put in place of the
// variables it names: what a started program gets.
std::vector<std::string> environment_with(const std::vector<std::string>& add);

#endif
