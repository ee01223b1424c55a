// A scratch folder for one test, removed with everything in it when the
// test is done.
#ifndef VEMO_TEMP_DIR_H
#define VEMO_TEMP_DIR_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

struct TempDir {
    std::string path;  // empty when the folder could not be made
    TempDir() {
        char t[] = "/tmp/vemo-test.XXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + path + "'";
        if (!path.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }

    // The names in the folder other than `known` (leftover temporary files).
    std::vector<std::string> others(const std::vector<std::string>& known) const {
        std::vector<std::string> out;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && std::find(known.begin(), known.end(), n) == known.end())
                    out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }
};

#endif
