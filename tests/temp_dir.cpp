/*
 * Makes a unique folder with mkdtemp and removes the whole tree in the destructor, listing entries
 * through readdir for others() and empty().
 */
#include "temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// The names in `path`, without "." and ".."; false when it cannot be read.
bool list(const std::string& path, std::vector<std::string>* names) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names->push_back(n);
    }
    closedir(d);
    return true;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in place; on failure path stays empty, and every other member
    // then acts on nothing.
    if (mkdtemp(&tmpl[0])) path = tmpl;
}

TempDir::~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // A removal error is recorded as a non-fatal test failure.
    if (ec) ADD_FAILURE() << "cannot remove " << path << ": " << ec.message();
}

std::vector<std::string> TempDir::others(const std::vector<std::string>& known) const {
    std::vector<std::string> names, out;
    list(path, &names);
    for (const std::string& n : names) {
        if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
}

bool TempDir::empty() const {
    std::vector<std::string> names;
    // An unreadable or missing folder is not empty.
    return list(path, &names) && names.empty();
}
