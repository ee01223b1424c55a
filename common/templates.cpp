#include "templates.h"

#include <fstream>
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

int write_template_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return -1;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    out.close();
    return 0;
}
