// Entry, dispatch and shared helpers of callrouter.
#include "callrouter.h"

#include <stdio.h>
#include <string.h>

std::string stmt;
int caller_type = CALLER_UNKNOWN;
AGIChannel agi_chan;
AGIReply agi_reply;
int agi_hung_up = 0;
std::string ds_dial;
std::string ds_local;
std::string ds_devices;
int ds_local_number = 10000;

void reset_callrouter() {
    stmt.clear();
    caller_type = CALLER_UNKNOWN;
    memset(&agi_chan, 0, sizeof agi_chan);
    memset(&agi_reply, 0, sizeof agi_reply);
    agi_reply.code = 500;
    agi_hung_up = 0;
    ds_dial.clear();
    ds_local.clear();
    ds_devices.clear();
    ds_local_number = 10000;
}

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

int lookup_single_row(std::vector<std::string>& cols) { return db_lookup(stmt, &cols); }

std::string read_channel_variable(const char* name) {
    char field[VAR_FIELD];
    AGITool_get_variable2(&agi_chan, &agi_reply, name, field, VAR_FIELD);
    switch (AGITool_reply_status(&agi_reply)) {
        // The caller has hung up: the pipes are gone (nothing to read, the
        // command not written), Asterisk said HANGUP or called the channel
        // dead. Lines out of step carry no value of this call either.
        case AGI_STATUS_END_OF_INPUT:
        case AGI_STATUS_WRITE_FAILED:
        case AGI_STATUS_HANGUP:
        case AGI_STATUS_DEAD_CHANNEL:
        case AGI_STATUS_OUT_OF_STEP:
            agi_hung_up = 1;
            field[0] = '\0';
            break;
        default:
            break;
    }
    return field;
}

void set_channel_variable(const char* name, const std::string& value) {
    AGITool_set_variable(&agi_chan, &agi_reply, name, value.c_str());
    if (agi_reply.code == 500) agi_hung_up = 1;
}

int callrouter_main(int argc, char** argv) {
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
