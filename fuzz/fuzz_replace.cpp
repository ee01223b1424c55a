// Placeholder substitution with any text, placeholder and value: it always
// ends, and never grows the text beyond its bound.
#include <stdint.h>

#include <string>

#include "templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    // text \x01 placeholder \x01 value
    size_t a = in.find('\x01');
    if (a == std::string::npos) return 0;
    size_t b = in.find('\x01', a + 1);
    if (b == std::string::npos) return 0;
    std::string text = in.substr(0, a);
    std::string placeholder = in.substr(a + 1, b - a - 1);
    std::string value = in.substr(b + 1);
    if (placeholder.empty()) return 0;

    const size_t before = text.size();
    replace(text, placeholder, value);
    if (text.size() > 16 * before + (1u << 20) + value.size()) __builtin_trap();
    return 0;
}
