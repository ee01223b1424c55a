// A scratch folder for one test: made empty under /tmp, named PREFIX.XXXXXX,
// and removed with everything in it when the TempDir goes out of scope. A
// folder that cannot be removed fails the test.
#ifndef VEMO_TEMP_DIR_H
#define VEMO_TEMP_DIR_H

#include <string>
#include <vector>

struct TempDir {
    std::string path;  // empty when the folder could not be made

    explicit TempDir(const std::string& prefix = "vemo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }

    // The names in the folder other than `known` (leftover temporary files).
    std::vector<std::string> others(const std::vector<std::string>& known = {}) const;
    // True when the folder is there and holds nothing.
    bool empty() const;
};

#endif
