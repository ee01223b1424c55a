/*
 * Turns database text into JSON strings, CSV fields, terminal text and a terminal width.
 * json_string and display_width share one UTF-8 decoder that accepts only well-formed sequences,
 * while csv_field and terminal_text work byte by byte.
 */
#include "output_formats.h"

#include <stdio.h>

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when the bytes there
// are not one (a stray continuation byte, an overlong form, a surrogate,
// a cut sequence).
size_t utf8_sequence(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t len;
    unsigned int min;
    unsigned int cp;
    // The lead byte's top bits give the length, the lowest code point allowed for it and its
    // payload bits: 0xC3 is 110xxxxx, so its length is 2 and its payload is 0x03.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is rejected before any byte past the end is
    // read.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Example: C3 BC
    // gives (0x03<<6)|0x3C = 0xFC, which is accepted with length 2.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string json_string(const std::string& value) {
    std::string out = "\"";
    for (size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const size_t len = utf8_sequence(value, i);
        // Only the lead byte is replaced, and the next byte is judged anew, so "\x80\xff" becomes
        // two U+FFFD.
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        if (len > 1) {
            out.append(value, i, len);
            i += len;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char b[8];
                    snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += "\"";
    return out;
}

std::string csv_field(const std::string& value) {
    // For example, a,b becomes "a,b" and say "hi" becomes "say ""hi""".
    const bool quote = value.find_first_of(",\"\r\n") != std::string::npos ||
                       (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (!quote) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += "\"";
    return out;
}

size_t display_width(const std::string& value) {
    size_t width = 0;
    for (size_t i = 0; i < value.size();) {
        const size_t len = utf8_sequence(value, i);
        // A byte that is not valid UTF-8 counts as one column and moves on one byte, so "\x80\xff"
        // has width 2 and "Küche" has width 5.
        i += len ? len : 1;
        ++width;
    }
    return width;
}

std::string terminal_text(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            // Other control bytes and DEL become \xNN (ESC gives \x1b); bytes of 0x80 and above
            // are copied, so UTF-8 passes through.
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
