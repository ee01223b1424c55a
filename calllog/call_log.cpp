/*
 * Turns vemo-log's filters into one select on `calls`, runs it on the shared connection `conn` and
 * renders the rows as CSV, JSON or an aligned table. parse_since supplies the 14-digit stamp that
 * call_log_statement compares against. read_call_log collects the rows in select order.
 * format_calls shows stamps through display_time and builds table cells with party, fit and pad.
 * The connection must already be open when read_call_log runs.
 */
#include "call_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "db.h"
#include "output_formats.h"

bool parse_since(const std::string& text, std::string* stamp) {
    // Digits where the pattern has 9, the separators as they stand; a
    // blank or a "T" between date and time.
    static const char* const forms[] = {"9999-99-99", "9999-99-99 99:99", "9999-99-99 99:99:99"};
    bool matches = false;
    // Only a form of the text's exact length is tried. Each character must be a digit where the
    // form has 9 and equal the form elsewhere, except at index 10, which takes a blank or a "T".
    // The first form that matches throughout ends the search.
    for (const char* form : forms) {
        if (text.size() != strlen(form)) continue;
        matches = true;
        for (size_t i = 0; i < text.size() && matches; ++i) {
            const char c = text[i];
            if (form[i] == '9')
                matches = c >= '0' && c <= '9';
            else if (i == 10)
                matches = c == ' ' || c == 'T';
            else
                matches = c == form[i];
        }
        if (matches) break;
    }
    if (!matches) return false;
    // Fields beyond the text read as 0, so "2026-12-08" means midnight and "2026-12-08 10:00"
    // means second 0.
    auto field = [&](size_t at) { return at + 2 <= text.size() ? atoi(text.substr(at, 2).c_str()) : 0; };
    const int y = atoi(text.substr(0, 4).c_str());
    const int mo = field(5), d = field(8), h = field(11), mi = field(14), s = field(17);
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59 || y < 1000) return false;
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table allows 29 for February and the leap rule trims it: "2026-02-30" fails on 30 > 29,
    // "2026-02-29" fails the leap test, and "2024-02-29" passes.
    if (d > days[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    char buf[80];
    // The stamp is zero-padded and fixed in width, e.g. "2026-12-08T10:00" gives "20261208100000",
    // so two stamps compare as text in time order.
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
    *stamp = buf;
    return true;
}

std::string call_log_statement(const CallLogQuery& q) {
    std::string stmt =
        "select id,datetime,caller,caller_name,called,called_name,answered,answered_name from calls";
    std::vector<std::string> where;
    if (!q.flat.empty()) where.push_back(sql("called='?'", {q.flat}));
    if (!q.since.empty()) where.push_back(sql("datetime>='?'", {q.since}));
    if (q.unanswered) where.push_back("(answered='' or answered is null)");
    for (size_t i = 0; i < where.size(); ++i) stmt += (i ? " and " : " where ") + where[i];
    // Rows logged in the same second come out by descending id, e.g. ids 2 and 3 at 10:00:00 come
    // out as 3, then 2.
    stmt += " order by datetime desc, id desc";
    if (q.limit) stmt += " limit " + std::to_string(q.limit);
    return stmt;
}

int read_call_log(const CallLogQuery& q, std::vector<Call>* calls) {
    const std::string stmt = call_log_statement(q);
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(conn, stmt.data(), stmt.size()) != 0 || !(res = mysql_use_result(conn))) {
        fprintf(stderr, "vemo-log: cannot read the call log: %s\n", mysql_error(conn));
        return -1;
    }
    std::vector<std::string> c;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        db_row_columns(res, row, &c);
        calls->push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]});
    }
    // mysql_fetch_row returns null both at the end of the rows and on an error, so mysql_errno
    // tells the two apart. Rows already fetched stay in `calls` even when this fails.
    const bool failed = mysql_errno(conn) != 0;
    if (failed) fprintf(stderr, "vemo-log: cannot read the call log: %s\n", mysql_error(conn));
    mysql_free_result(res);
    return failed ? -1 : 0;
}

std::string display_time(const std::string& stamp) {
    // Only exactly 14 digits are reformatted; an empty value or any other text comes back
    // unchanged.
    if (stamp.size() != 14 || stamp.find_first_not_of("0123456789") != std::string::npos) return stamp;
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
           stamp.substr(8, 2) + ":" + stamp.substr(10, 2) + ":" + stamp.substr(12, 2);
}

namespace {

// "number name", or one of them when the other is empty.
std::string party(const std::string& number, const std::string& name) {
    if (name.empty()) return number;
    if (number.empty()) return name;
    return number + " " + name;
}

// At most `width` characters of `text` on a terminal, cut with "…".
std::string fit(const std::string& text, size_t width) {
    // Longer text keeps width - 1 characters, each a UTF-8 lead byte with its 10xxxxxx
    // continuation bytes, and "…" fills the last column: with width 40, that is 39 characters plus
    // the ellipsis.
    if (display_width(text) <= width) return text;
    std::string out;
    size_t w = 0;
    for (size_t i = 0; i < text.size() && w + 1 < width; ++w) {
        size_t len = 1;
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
        out.append(text, i, len);
        i += len;
    }
    return out + "…";
}

std::string pad(const std::string& text, size_t width) {
    const size_t w = display_width(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

const size_t kColumnWidth = 40;

}  // namespace

std::string format_calls(const std::vector<Call>& calls, CallLogFormat format) {
    std::string out;
    if (format == FORMAT_CSV) {
        out = "id,time,caller,caller_name,called,called_name,answered,answered_name\r\n";
        for (const Call& c : calls) {
            const std::string fields[] = {
                c.id,       display_time(c.datetime), c.caller, c.caller_name, c.called, c.called_name,
                c.answered, c.answered_name};
            for (size_t i = 0; i < 8; ++i) out += (i ? "," : "") + csv_field(fields[i]);
            out += "\r\n";
        }
        return out;
    }
    if (format == FORMAT_JSON) {
        out = "[";
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            out += i ? ",\n " : "\n ";
            // The id goes out bare, as a JSON number; every other field is quoted through
            // json_string.
            out += "{\"id\": " + c.id + ", \"time\": " + json_string(display_time(c.datetime)) +
                   ", \"caller\": " + json_string(c.caller) +
                   ", \"caller_name\": " + json_string(c.caller_name) +
                   ", \"called\": " + json_string(c.called) +
                   ", \"called_name\": " + json_string(c.called_name) +
                   ", \"answered\": " + json_string(c.answered) +
                   ", \"answered_name\": " + json_string(c.answered_name) + "}";
        }
        out += calls.empty() ? "]\n" : "\n]\n";
        return out;
    }
    std::vector<std::vector<std::string>> rows;
    // The header row counts in the widths, so an empty log still gets an aligned header, each
    // column as wide as its title.
    rows.push_back({"time", "from", "to", "answered by"});
    for (const Call& c : calls) {
        // terminal_text runs before display_time, which reformats the stamp only if it is still 14
        // digits. A call with an empty answered number shows "not answered" whatever its answered
        // name.
        rows.push_back({display_time(terminal_text(c.datetime)),
                        fit(terminal_text(party(c.caller, c.caller_name)), kColumnWidth),
                        fit(terminal_text(party(c.called, c.called_name)), kColumnWidth),
                        c.answered.empty()
                            ? "not answered"
                            : fit(terminal_text(party(c.answered, c.answered_name)), kColumnWidth)});
    }
    size_t widths[4] = {0, 0, 0, 0};
    for (const auto& r : rows) {
        for (size_t i = 0; i < 4; ++i) widths[i] = std::max(widths[i], display_width(r[i]));
    }
    for (const auto& r : rows) {
        std::string line;
        // Every column but the last is padded to its widest cell plus two blanks, so lines end
        // without trailing blanks.
        for (size_t i = 0; i < 4; ++i) line += i < 3 ? pad(r[i], widths[i]) + "  " : r[i];
        out += line + "\n";
    }
    if (calls.empty()) out += "(no calls)\n";
    return out;
}
