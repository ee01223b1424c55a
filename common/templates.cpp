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
    // Each replacement that joins text into a new occurrence uses up bytes
    // of the original text, so this many rounds are never needed; it only
    // guards against a value built to keep re-forming the token.
    size_t rounds_left = text.size() + 1;
    size_t from = 0;
    size_t pos;
    while ((pos = text.find(placeholder, from)) != std::string::npos && rounds_left-- > 0) {
        text.replace(pos, placeholder.size(), value);
        from = holds_itself ? pos + value.size() : 0;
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
