// The run's AGI channel and the helpers every step uses.
#include "callrouter.h"

#include <stdio.h>
#include <string.h>

thread_local AGIChannel agi_chan;
thread_local AGIReply agi_reply;
thread_local int agi_hung_up = 0;

std::string& trim(std::string& s) {
    size_t end = strnlen(s.data(), s.size());
    size_t start = 0;
    auto blank = [](char c) { return c >= 1 && c <= 32; };
    while (start < end && blank(s[start])) ++start;
    while (end > start && blank(s[end - 1])) --end;
    s = s.substr(start, end - start);
    return s;
}

void split(const std::string& text, const char* delims, std::vector<std::string>& out) {
    size_t pos = text.find_first_not_of(delims);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(delims, pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = text.find_first_not_of(delims, end);
    }
}

int lookup_single_row(const std::string& stmt, std::vector<std::string>& cols) {
    return db_lookup(stmt, &cols);
}

namespace {

// True when the last reply says the caller has hung up: the pipes are gone
// (nothing to read, the command not written), Asterisk said HANGUP or
// called the channel dead. Lines out of step carry nothing of this call
// either.
bool caller_gone() {
    switch (AGITool_reply_status(&agi_reply)) {
        case AGI_STATUS_END_OF_INPUT:
        case AGI_STATUS_WRITE_FAILED:
        case AGI_STATUS_HANGUP:
        case AGI_STATUS_DEAD_CHANNEL:
        case AGI_STATUS_OUT_OF_STEP:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string read_channel_variable(const char* name) {
    char field[VAR_FIELD];
    AGITool_get_variable2(&agi_chan, &agi_reply, name, field, VAR_FIELD);
    if (caller_gone()) {
        agi_hung_up = 1;
        field[0] = '\0';
    }
    return field;
}

void set_channel_variable(const char* name, const std::string& value) {
    AGITool_set_variable(&agi_chan, &agi_reply, name, value.c_str());
    if (caller_gone()) agi_hung_up = 1;
}

void run_step(int opened, const char* step, const char* arg2, const char* arg3) {
    if (opened == DB_OPEN_NO_HANDLE) {
        set_channel_variable("VEMO_RESULT", "ERROR");
        fputs("DATABASE ERROR\r\n", agi_chan.out);
        fflush(agi_chan.out);
        return;
    }
    const bool routing_step = strcmp(step, "firstcall") == 0 || strcmp(step, "nextcall") == 0;
    if (opened == DB_OPEN_NO_CONNECTION) {
        if (routing_step) {
            // Without this the dialplan would act on the previous step's
            // result and ring the same phones again.
            fprintf(stderr, "callrouter %s: no connection to the database: %s\n", step,
                    db_open_error(opened));
            set_channel_variable("VEMO_RESULT", "ERROR");
        }
        return;
    }
    if (strcmp(step, "firstcall") == 0) {
        first_call();
    } else if (strcmp(step, "nextcall") == 0) {
        next_call();
    } else if (strcmp(step, "callanswered") == 0) {
        call_answered(arg2, arg3);
    }
}
