#include <signal.h>

#include "callrouter.h"

int main(int argc, char** argv) {
    // A write to a channel that Asterisk has closed must fail like any other
    // write, not kill the run.
    signal(SIGPIPE, SIG_IGN);
    // Asterisk sends SIGHUP when the caller hangs up. A run that has begun
    // its database work finishes it; the closed channel ends it promptly.
    signal(SIGHUP, SIG_IGN);
    return callrouter_main(argc, argv);
}
