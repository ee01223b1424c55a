// The route walk over raw bytes, in a buffer of exactly their size so that
// any read beyond it is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "live_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* buf = static_cast<char*>(malloc(size ? size : 1));
    if (!buf) return 0;
    memcpy(buf, data, size);
    route_info info;
    const std::string gateway = walk_routes(buf, size, &info);
    // A gateway is a dotted quad or nothing.
    if (gateway.size() > 15) __builtin_trap();
    // One message on its own, as the walk hands it over.
    memset(&info, 0, sizeof info);
    parseRoutes(buf, size, &info);
    free(buf);
    return 0;
}
