// callrouter's entry. Started by Asterisk: AGI start-up, the database
// connection, the step named by argv[1], tear-down; always exits with
// status 0. With --fastagi [ADDRESS:]PORT: the FastAGI server, which serves
// the same steps to Asterisk over TCP until it is stopped.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "callrouter.h"
#include "fastagi.h"

int main(int argc, char** argv) {
    // A write to a channel that Asterisk has closed must fail like any other
    // write, not kill the run.
    signal(SIGPIPE, SIG_IGN);
    // Asterisk sends SIGHUP when the caller hangs up. A run that has begun
    // its database work finishes it; the closed channel ends it promptly.
    signal(SIGHUP, SIG_IGN);

    if (argc > 1 && strcmp(argv[1], "--fastagi") == 0) {
        if (argc != 3) {
            fputs("usage: callrouter --fastagi [ADDRESS:]PORT\n", stderr);
            return 2;
        }
        return serve_fastagi(argv[2]);
    }

    AGITool_Init(&agi_chan);
    const int opened = db_open();
    run_step(opened, argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "");
    db_close();
    AGITool_Destroy(&agi_chan);
    return 0;
}
