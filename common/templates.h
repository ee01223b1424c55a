// Configuration templates: every generated file (SIP channel file, RTP
// file, interface file, resolver file) is a row of `templates` holding the
// whole text with %NAME% placeholders and the path to write it to. A
// generator fetches the row by its description, substitutes its fixed list
// of placeholders in a fixed order and writes the result over the file.
#ifndef VEMO_TEMPLATES_H
#define VEMO_TEMPLATES_H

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

// ---- Writing ----

// Writes `text` byte for byte over the file at `path` (created or
// truncated). Returns 0 when the file could be opened, -1 when not (then
// nothing is written).
int write_template_file(const std::string& path, const std::string& text);

#endif
