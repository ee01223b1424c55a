// callrouter's entry: AGI start-up, the database connection, the step
// named by argv[1], tear-down. Always exits with status 0.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "callrouter.h"

int main(int argc, char** argv) {
    // A write to a channel that Asterisk has closed must fail like any other
    // write, not kill the run.
    signal(SIGPIPE, SIG_IGN);
    // Asterisk sends SIGHUP when the caller hangs up. A run that has begun
    // its database work finishes it; the closed channel ends it promptly.
    signal(SIGHUP, SIG_IGN);

    AGITool_Init(&agi_chan);

    int opened = db_open();
    if (opened == DB_OPEN_NO_HANDLE) {
        set_channel_variable("VEMO_RESULT", "ERROR");
        fputs("DATABASE ERROR\r\n", stdout);
        fflush(stdout);
        AGITool_Destroy(&agi_chan);
        return 0;
    }
    if (opened == DB_OPEN_NO_CONNECTION && argc > 1 &&
        (strcmp(argv[1], "firstcall") == 0 || strcmp(argv[1], "nextcall") == 0)) {
        // Without this the dialplan would act on the previous step's result
        // and ring the same phones again.
        fprintf(stderr, "callrouter %s: no connection to the database: %s\n", argv[1], mysql_error(conn));
        set_channel_variable("VEMO_RESULT", "ERROR");
    }
    if (opened == DB_OPEN_OK && argc > 1) {
        const char* step = argv[1];
        if (strcmp(step, "firstcall") == 0) {
            first_call();
        } else if (strcmp(step, "nextcall") == 0) {
            next_call();
        } else if (strcmp(step, "callanswered") == 0) {
            call_answered(argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "");
        }
    }
    db_close();
    AGITool_Destroy(&agi_chan);
    return 0;
}
