#include "templates.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "db.h"

int fetch_template(const std::string& statement, ConfigTemplate& tpl, long long* rows) {
    std::vector<std::string> cols;
    std::vector<bool> nulls;
    unsigned long long n = 0;
    int status = db_lookup(statement, &cols, &n, &nulls);
    if (rows) {
        *rows = (status == DB_QUERY_FAILED || status == DB_NO_RESULT) ? -1 : static_cast<long long>(n);
    }
    if (status != DB_ROW || cols.empty()) return -1;
    for (bool is_null : nulls) {
        if (is_null) return -1;
    }
    tpl.template_data = cols[0];
    tpl.filename_dest = cols.size() > 1 ? cols[1] : std::string();
    return 0;
}

void replace(std::string& text, const std::string& placeholder, const std::string& value) {
    if (placeholder.empty()) return;
    const bool holds_itself = value.find(placeholder) != std::string::npos;
    // Searching again from the very start finds nothing new before
    // pos - placeholder.size() + 1: the text there has not changed and held
    // no occurrence, so the search resumes at that point.
    //
    // A replacement can re-form the token with its neighbours; ordinary
    // templates need a handful of such rounds. A crafted value can make the
    // rounds go on without end, so they are bounded by the text's size.
    const size_t start_size = text.size();
    size_t rounds_left = 16 * (start_size + 1);
    const size_t size_limit = 16 * start_size + (1u << 20);
    size_t from = 0;
    size_t pos;
    while ((pos = text.find(placeholder, from)) != std::string::npos) {
        if (rounds_left-- == 0 || text.size() > size_limit) break;
        text.replace(pos, placeholder.size(), value);
        if (holds_itself) {
            from = pos + value.size();
        } else {
            from = pos >= placeholder.size() - 1 ? pos - (placeholder.size() - 1) : 0;
        }
    }
}

namespace {

// One line on standard error: the program, the file and what went wrong.
void report(const std::string& path, const char* what, int err) {
    fprintf(stderr, "%s: %s: %s: %s\n", program_invocation_short_name, path.c_str(), what, strerror(err));
}

// The file a path finally names, following symbolic links (also one whose
// target does not exist yet). Gives up after as many links as the kernel
// would follow.
int resolve_links(const std::string& path, std::string* target) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = current;
            return 0;
        }
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(current.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return -1;
        std::string link(buf.data(), static_cast<size_t>(n));
        if (link.empty() || link[0] != '/') {
            size_t slash = current.rfind('/');
            link = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + link;
        }
        current = link;
    }
    errno = ELOOP;
    return -1;
}

int write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Returns 0 or the errno of the step that failed.
int rewrite_in_place(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return errno;
    int err = 0;
    if (write_all(fd, text) != 0 || fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace

bool holds_line_break(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string printable(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

int write_template_file(const std::string& path, const std::string& text, FileKind kind) {
    std::string target;
    if (path.empty() || holds_line_break(path)) {
        report(printable(path), "not written", EINVAL);
        return -1;
    }
    if (text.size() > kMaxGeneratedFileSize) {
        report(path, "not written, larger than 64 MiB", EFBIG);
        return -1;
    }
    if (resolve_links(path, &target) != 0) {
        report(path, "not written", errno);
        return -1;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    mode_t mode = kind == FILE_SECRET ? 0640 : 0644;
    struct stat old;
    const bool had_old = stat(target.c_str(), &old) == 0;
    if (had_old) {
        if (!S_ISREG(old.st_mode)) {
            report(path, "not written", EISDIR);
            return -1;
        }
        mode = old.st_mode & 07777;
        if (kind == FILE_SECRET) mode &= ~static_cast<mode_t>(S_IRWXO);
    }

    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        report(path, "cannot create a temporary file beside it", errno);
        return -1;
    }
    const char* step = "cannot write";
    int err = 0;
    if (write_all(fd, text) != 0) {
        err = errno;
    } else if (fchmod(fd, mode) != 0) {
        err = errno, step = "cannot set the mode";
    } else if (had_old && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
               fchown(fd, old.st_uid, old.st_gid) != 0) {
        err = errno, step = "cannot keep the owner";
    } else if (fsync(fd) != 0) {
        err = errno;
    }
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(tmp.c_str(), target.c_str()) != 0) {
        err = errno, step = "cannot replace";
        // A file mounted over (a container's or `ip netns exec`'s
        // /etc/resolv.conf) cannot be renamed over; it is rewritten in
        // place instead, now that the whole text is known to fit on disk.
        if (err == EBUSY) err = rewrite_in_place(target, text), step = "cannot rewrite";
    }
    if (err != 0) {
        unlink(tmp.c_str());
        report(path, step, err);
        return -1;
    }
    // The rename itself reaches the disk with the directory.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
