// callrouter's FastAGI server: instead of starting a process for every
// step, Asterisk connects to a long-running callrouter over TCP
// (AGI(agi://127.0.0.1/callrouter,firstcall)), sends the same environment
// block as to a process (the step and its arguments as agi_arg_1, 2, 3)
// and is served exactly as a process would serve it. Each call gets a
// thread of its own; database connections are kept open between calls and
// made anew when the server has restarted.
#ifndef VEMO_FASTAGI_H
#define VEMO_FASTAGI_H

#include <string>

// Where the server listens, as getaddrinfo takes it.
struct ListenAddress {
    std::string host;  // "127.0.0.1" unless given
    std::string port;
};

// Reads "[ADDRESS:]PORT": "4573", "127.0.0.1:4573", "0.0.0.0:4573",
// "[::1]:4573", "localhost:4573". The port is a number from 0 to 65535
// (0: any free port). Returns false, with the reason in `error`, for
// anything else.
bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& error);

// How long one call may hold its connection to Asterisk, in seconds. A
// step takes milliseconds and every database wait is bounded on its own;
// a peer that keeps the connection beyond this (silent, or sending without
// end) is cut off.
constexpr int FASTAGI_CALL_SECONDS = 60;

// Asterisk sends the environment block as soon as it has connected: a
// peer that has not sent it within this many seconds is not Asterisk and
// is cut off, so that idle connections cannot hold every place.
constexpr int FASTAGI_BLOCK_SECONDS = 5;

// The most calls served at the same time; further connections wait in the
// listening queue until one ends.
constexpr int FASTAGI_MAX_CALLS = 64;

// Listens on `address` and serves calls until SIGTERM or SIGINT, then lets
// the calls in progress finish and returns 0. Says on standard error where
// it listens ("callrouter: FastAGI server on 127.0.0.1:4573"), and every
// failure. Returns 2 when the address is not valid or cannot be listened
// on.
int serve_fastagi(const char* address);

#endif
