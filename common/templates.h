// Configuration templates: every generated file (SIP channel file, RTP
// file, interface file, resolver file) is a row of `templates` holding the
// whole text with %NAME% placeholders and the path to write it to. A
// generator fetches the row by its description, substitutes its fixed list
// of placeholders in a fixed order and writes the result over the file.
#ifndef VEMO_TEMPLATES_H
#define VEMO_TEMPLATES_H

#include <stddef.h>

#include <string>

// A fetched template; filename_dest stays empty for account templates.
struct ConfigTemplate {
    std::string template_data;
    std::string filename_dest;
};

// ---- Fetching ----

// Runs `statement` on `conn`: either "select template_data,filename_dest
// from templates where description='...'" (file template) or "select
// template_data from templates where description='account_...'" (account
// template). Returns 0 and fills `tpl` when exactly one row came back, -1
// when the template is missing: statement rejected, no result set, zero or
// several rows, no row fetched, or a NULL in a selected column. `rows`, if
// given, receives the number of rows whenever a result set was stored, and
// -1 when the statement was rejected or gave no result set.
int fetch_template(const std::string& statement, ConfigTemplate& tpl, long long* rows = nullptr);

// ---- Substitution ----

// Replaces every occurrence of `placeholder` in `text` by `value`, each
// search starting again at the beginning of the text, so text joined by a
// replacement is searched again and no occurrence is left. A value that
// itself holds the placeholder is inserted once and the search resumes
// behind it (the rule above would never end). A value that keeps rebuilding
// the token with its neighbours is stopped after a number of rounds bounded
// by the text's size, leaving the tokens not yet replaced.
void replace(std::string& text, const std::string& placeholder, const std::string& value);

// ---- Values ----

// True when `value` holds a CR, an LF or a NUL byte. Such a value would
// start a new line (a section, an option, a command) in a configuration
// file or an AGI command, or cut it short; it is never substituted.
bool holds_line_break(const std::string& value);

// `value` for a message: CR, LF and NUL written as \r, \n and \0.
std::string printable(const std::string& value);

// ---- Writing ----

// The largest file a generator writes (64 MiB, some hundred times what a
// large building needs); a larger text is refused, nothing is written.
const size_t kMaxGeneratedFileSize = 64u << 20;

// What a generated file holds, which decides the mode of a new one.
enum FileKind {
    FILE_PLAIN,   // a new file is 0644
    FILE_SECRET,  // holds passwords: a new file is 0640 and an old file's
                  // mode loses its bits for others
};

// Replaces the file at `path` with `text` as one piece. The text goes into
// a temporary file in the destination's directory (every write checked,
// then fsync), which takes the destination's place by rename: a reader, or
// another run writing the same file at the same time, sees the old file or
// a whole new one, never a mix or a part. A destination that is a symbolic
// link stays one: the file it points to is replaced. The new file keeps
// the old one's mode and owner (see FileKind for a new file and secrets).
// A destination that another file is mounted over cannot be renamed over:
// it is rewritten in place once the temporary file holds the whole text.
// Returns 0 when the new file is in place. On failure (no such directory,
// no permission, a full file system, ...) the old file stays as it was, the
// temporary file is removed, a line naming the file and the system's error
// goes to standard error, and -1 is returned. A text above
// kMaxGeneratedFileSize is refused that way (EFBIG) before anything is
// written.
int write_template_file(const std::string& path, const std::string& text, FileKind kind = FILE_PLAIN);

#endif
