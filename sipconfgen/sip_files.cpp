#include "sip_files.h"

#include <stdio.h>

#include <map>
#include <vector>

#include "db.h"

void say(const std::string& line) {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

namespace {

const char* const kSipTemplateStatement =
    "select template_data,filename_dest from templates where description='sip_sip.conf'";
const char* const kRtpTemplateStatement =
    "select template_data,filename_dest from templates where description='sip_rtp.conf'";
const char* const kDoorModulesStatement =
    "select username,authname,password,device_type from door_modules order by username";
const char* const kPstnLineStatement =
    "select username,authname,password,device_type from pstn_line where active='1' order by username";
const char* const kSipAccountsStatement =
    "select username,authname,password,device_type from sip_accounts where active=1 order by username";

const char* const kSeparator = "\r\n\r\n";

// The account template of one device type, as the database gave it.
struct AccountTemplate {
    long long rows = -1;  // rows of its statement; -1 when rejected or without a result set
    bool found = false;   // exactly one row, read
    std::string text;
};

// Each device type's template is read once per run: a building of 40,000
// phones of three types sends three statements, not 40,000.
using TemplateCache = std::map<std::string, AccountTemplate>;

const AccountTemplate& account_template(TemplateCache& cache, const std::string& device_type) {
    auto it = cache.find(device_type);
    if (it != cache.end()) return it->second;
    AccountTemplate& t = cache[device_type];
    ConfigTemplate tpl;
    t.found = fetch_template(
                  sql("select template_data from templates where description='account_?'", {device_type}),
                  tpl, &t.rows) == 0;
    t.text = tpl.template_data;
    return t;
}

// One account row of a list: fetch its template by device type, substitute
// user name and password, append it. Accounts with a NULL user name,
// password or device type are left out: an empty secret would open the
// account to anyone who knows the user name.
//
// A user name or password with a line break or NUL would write options or
// sections of its own into the file: that account is left out, with a
// message. Once the text would pass the size limit nothing more is
// appended and `too_big` is set.
void append_account(std::string& conf, TemplateCache& templates, const std::vector<std::string>& cols,
                    const std::vector<bool>& nulls, bool count_line, const char* table, bool* too_big) {
    if (cols.size() < 4 || nulls[0] || nulls[2] || nulls[3] || *too_big) return;
    if (holds_line_break(cols[0]) || holds_line_break(cols[2])) {
        fprintf(
            stderr,
            "sipconfgen: %s account \"%s\" left out: its user name or password holds a line break or NUL\n",
            table, printable(cols[0]).c_str());
        return;
    }
    const std::string& username = cols[0];
    const std::string& password = cols[2];
    const std::string& device_type = cols[3];  // selects the template "account_<type>"

    const AccountTemplate& tpl = account_template(templates, device_type);
    if (tpl.rows < 0) return;  // statement rejected or no result set: silently skipped
    if (count_line) say("templates: " + std::to_string(tpl.rows));
    if (!tpl.found) return;

    std::string text = tpl.text;
    replace(text, "%SA_USERNAME%", username);
    replace(text, "%SA_PASSWORD%", password);
    if (conf.size() + text.size() + 4 > kMaxGeneratedFileSize) {
        *too_big = true;
        return;
    }
    conf += text;
    conf += kSeparator;
}

// Appends a section header and one account text per row of `statement`.
// A rejected list statement leaves the section with its header alone.
void append_section(std::string& conf, TemplateCache& templates, const char* header, const char* statement,
                    bool count_line, const char* table, bool* too_big) {
    conf += header;
    if (mysql_query(conn, statement) != 0) {
        db_statement_failed();
        return;
    }
    // Buffered, so that each account's template can be fetched on the same
    // connection while the list is walked.
    MYSQL_RES* res = mysql_store_result(conn);
    if (!res) {
        if (mysql_errno(conn) != 0) db_statement_failed();
        return;
    }
    std::vector<std::string> cols;
    std::vector<bool> nulls;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        db_row_columns(res, row, &cols, &nulls);
        append_account(conf, templates, cols, nulls, count_line, table, too_big);
    }
    mysql_free_result(res);
}

}  // namespace

int create_sip_conf(const NetworkSettings& settings, GeneratedFile* out) {
    ConfigTemplate tpl;
    if (fetch_template(kSipTemplateStatement, tpl) != 0) return -1;

    // The LAN settings fill the [general] part; a line break there would
    // add options of its own.
    for (const std::string* v : {&settings.address, &settings.subnetmask, &settings.wanaddress}) {
        if (holds_line_break(*v)) {
            fprintf(stderr,
                    "sipconfgen: the stored LAN settings hold a line break or NUL (\"%s\"): no SIP file\n",
                    printable(*v).c_str());
            return -2;
        }
    }
    std::string conf = tpl.template_data;
    // A WAN address is written as chan_sip's externaddr= when it is a
    // dotted quad, as externhost= when it is a host name.
    std::string wan;
    if (!settings.wanaddress.empty())
        wan = (checkAddress(settings.wanaddress) ? "externaddr=" : "externhost=") + settings.wanaddress;
    replace(conf, "%NW_WAN%", wan);
    replace(conf, "%NW_NETWORK%", network_address(settings.address, settings.subnetmask));
    replace(conf, "%NW_ADDRESS%", settings.address);
    replace(conf, "%NW_SUBNETMASK%", settings.subnetmask);
    // The bare WAN address or host name, for configurations that do not
    // take chan_sip's externaddr=/externhost= lines (chan_pjsip's
    // external_media_address, say).
    replace(conf, "%NW_WANADDRESS%", settings.wanaddress);
    conf += kSeparator;

    say("get door_modules");
    bool too_big = false;
    TemplateCache templates;
    append_section(conf, templates, "; Door Modules\r\n\r\n", kDoorModulesStatement, true, "door_modules",
                   &too_big);
    say("get pstn_line");
    append_section(conf, templates, "; PSTN Line\r\n\r\n", kPstnLineStatement, true, "pstn_line", &too_big);
    append_section(conf, templates, "; SIP Accounts\r\n\r\n", kSipAccountsStatement, false, "sip_accounts",
                   &too_big);
    if (too_big) {
        fprintf(stderr, "sipconfgen: %s: not written, the SIP file would be larger than 64 MiB\n",
                tpl.filename_dest.c_str());
        return -2;
    }

    out->path = tpl.filename_dest;
    out->text = conf;
    // The file holds every account's secret.
    out->kind = FILE_SECRET;
    return 0;
}

int create_rtp_conf(GeneratedFile* out) {
    ConfigTemplate tpl;
    if (fetch_template(kRtpTemplateStatement, tpl) != 0) return -1;
    out->path = tpl.filename_dest;
    out->text = tpl.template_data;
    out->kind = FILE_PLAIN;
    return 0;
}
