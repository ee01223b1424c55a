// Asterisk's side of the channel as raw bytes: every reply line, multi-line
// usage blocks, HANGUP lines, over-long lines, NUL bytes and end of input
// in any place. Every command must end with a status from the table, and
// the status must agree with the code.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "agitool.h"

namespace {

// Traps on a status outside the table or one that disagrees with the reply.
void check_status(const AGIReply& reply) {
    if (strcmp(AGITool_status_name(reply.status), "unknown") == 0) __builtin_trap();
    if (reply.status == AGI_STATUS_SUCCESS && reply.code != 200) __builtin_trap();
    bool no_reply = reply.status == AGI_STATUS_HANGUP || reply.status == AGI_STATUS_LINE_TOO_LONG;
    if (no_reply && (reply.code != 500 || reply.data[0] != '\0')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input = "\n";  // an empty environment block
    input.append(reinterpret_cast<const char*>(data), size);
    FILE* in = fmemopen(&input[0], input.size(), "r");
    FILE* out = fopen("/dev/null", "w");
    if (!in || !out) {
        if (in) fclose(in);
        if (out) fclose(out);
        return 0;
    }
    AGIChannel chan;
    AGIReply reply;
    memset(&reply, 0, sizeof reply);
    AGITool_InitStreams(&chan, in, out);
    char field[40];
    for (int i = 0; i < 8; ++i) {
        AGITool_get_variable2(&chan, &reply, "EXTEN", field, sizeof field);
        if (strlen(field) >= sizeof field) __builtin_trap();
        if (reply.status == AGI_STATUS_NONE) __builtin_trap();
        check_status(reply);
    }
    AGITool_Destroy(&chan);
    fclose(in);
    fclose(out);

    // The parser alone on the first line.
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\0'));
    int cont = 0;
    AGITool_ParseReply(&reply, line.c_str(), &cont);
    check_status(reply);
    if (strnlen(reply.data, sizeof reply.data) >= sizeof reply.data) __builtin_trap();
    if (strnlen(reply.result, sizeof reply.result) >= sizeof reply.result) __builtin_trap();
    return 0;
}
