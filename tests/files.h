// Files as the tests read and write them: whole, byte for byte.
#ifndef VEMO_FILES_H
#define VEMO_FILES_H

#include <sys/types.h>

#include <string>

// The whole content of the file at `path`, or "<missing>" when no file can
// be read there (not there, no permission, a folder). So a file that is
// gone never passes for an empty one, and a failed check names it.
std::string read_file(const std::string& path);

// Writes `bytes` to `path`, making the file or emptying it first; fails the
// test when it cannot. With `mode` the file then has that mode, also when
// it was there before.
void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::string& bytes, mode_t mode);

#endif
