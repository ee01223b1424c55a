// trim and split over any bytes: the first byte picks the delimiters.
#include <stdint.h>

#include <string>
#include <vector>

#include "callrouter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* delim_sets[] = {",", "-", "/", "-/", " ,"};
    // The first byte modulo 5 picks a set: for example, byte 7 gives 7 % 5 = 2, which is "/".
    const char* delims = delim_sets[data[0] % 5];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> pieces;
    split(text, delims, pieces);
    size_t total = 0;
    for (const auto& p : pieces) {
        // Every piece must be non-empty and free of delimiters, and the pieces together can never
        // be longer than the text.
        if (p.empty() || p.find_first_of(delims) != std::string::npos) __builtin_trap();
        total += p.size();
    }
    if (total > text.size()) __builtin_trap();

    std::string t = text;
    trim(t);
    if (t.size() > text.size()) __builtin_trap();
    // Bytes are compared as unsigned, so only bytes up to 32 (space and control characters) count
    // as blanks at either end.
    if (!t.empty() &&
        (static_cast<unsigned char>(t.front()) <= 32 || static_cast<unsigned char>(t.back()) <= 32))
        __builtin_trap();
    return 0;
}
