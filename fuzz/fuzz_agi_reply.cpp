// Asterisk's side of the channel as raw bytes: every reply line, multi-line
// usage blocks, NUL bytes and end of input in any place.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "agitool.h"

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
    }
    AGITool_Destroy(&chan);
    fclose(in);
    fclose(out);

    // The parser alone on the first line.
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\0'));
    int cont = 0;
    AGITool_ParseReply(&reply, line.c_str(), &cont);
    if (strnlen(reply.data, sizeof reply.data) >= sizeof reply.data) __builtin_trap();
    if (strnlen(reply.result, sizeof reply.result) >= sizeof reply.result) __builtin_trap();
    return 0;
}
