// The environment block as raw bytes: long lines, colons anywhere, CR LF,
// missing blank line, NUL bytes.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "agitool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    FILE* in = fmemopen(&input[0], input.size() ? input.size() : 1, "r");
    if (!in) return 0;
    AGIChannel chan;
    AGITool_InitStreams(&chan, in, stdout);
    AGITool_ListGetVal(chan.env, "agi_uniqueid");
    AGITool_ListGetVal(chan.settings, "tmpdir");
    AGITool_Destroy(&chan);
    fclose(in);
    return 0;
}
