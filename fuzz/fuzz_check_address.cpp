// The dotted-quad check over any bytes: whatever it accepts is made of
// digits and full stops only.
#include <stdint.h>

#include <string>

#include "network_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    if (checkAddress(text) && text.find_first_not_of("0123456789.") != std::string::npos) __builtin_trap();
    return 0;
}
