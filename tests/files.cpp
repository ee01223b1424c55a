/*
 * Reads and writes whole files with POSIX calls, retrying calls interrupted by signals and looping
 * until every byte has moved. Read failures become the "<missing>" marker, while write failures
 * fail the current gtest test.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

std::string read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return "<missing>";  // a folder, say
        }
        // A return of 0 is end of file, so an empty file yields "" and never the missing marker.
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
        return;
    }
    size_t off = 0;
    while (off < bytes.size()) {
        // write may move fewer bytes than asked, so off advances by what it moved and the loop
        // sends the rest.
        const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
            break;
        }
        off += static_cast<size_t>(n);
    }
    close(fd);
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    write_file(path, bytes);
    // chmod comes after writing because open's mode applies only when it creates the file, and the
    // umask reduces it.
    if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << path << ": " << strerror(errno);
}
