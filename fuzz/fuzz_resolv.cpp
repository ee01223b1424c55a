// The resolver-file reader over any file content.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "live_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes become an in-memory file, which the reader opens by path through /proc/self/fd
    // without using the disk.
    int fd = memfd_create("resolv", 0);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string first, second;
    read_nameservers_file(path.c_str(), "0.0.0.0", first, second);
    // Each name server is either the 7-byte default or a piece of one line, so the input size plus
    // 8 bounds both.
    if (first.size() > size + 8 || second.size() > size + 8) __builtin_trap();
    close(fd);
    return 0;
}
