// Writing values for other tools: JSON strings and CSV fields, as the
// operator's tools (vemo-check, vemo-log) print them.
#ifndef VEMO_OUTPUT_FORMATS_H
#define VEMO_OUTPUT_FORMATS_H

#include <stddef.h>

#include <string>

// `value` as a JSON string, quotes included. Valid UTF-8 is kept as it
// stands; quote, backslash and control characters are escaped; a byte
// that is not part of valid UTF-8 becomes U+FFFD, so the output is always
// valid JSON whatever the database holds.
std::string json_string(const std::string& value);

// `value` as one CSV field (RFC 4180): put between double quotes, with
// inner quotes doubled, when it holds a comma, a quote, CR or LF, or
// begins or ends with a blank; otherwise as it stands.
std::string csv_field(const std::string& value);

// Number of characters `value` takes on a terminal, counting each UTF-8
// sequence as one (the names of a building are Latin, Greek, Cyrillic or
// Turkish text, one column per character).
size_t display_width(const std::string& value);

// `value` for a terminal: control characters (CR, LF, NUL, ...) written as
// \r, \n, \0 or \xNN, so one record stays on one line.
std::string terminal_text(const std::string& value);

#endif
