// The call steps. Routing is not built yet: every step that would route
// leaves VEMO_RESULT at "ERROR".
#include "callrouter.h"

void first_call() {
    set_channel_variable("VEMO_RESULT", "ERROR");
}

void next_call() {
    set_channel_variable("VEMO_RESULT", "ERROR");
}

void call_answered(const char*, const char*) {}
