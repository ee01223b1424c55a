#include "sip_settings.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "db.h"
#include "templates.h"

std::string nw_dhcp;
std::string nw_address;
std::string nw_subnetmask;
std::string nw_gateway;
std::string nw_dnsserver;
std::string nw_dnsserver2;
std::string nw_wanaddress;
std::string nw_network;
bool nw_extern_isip = false;

std::string sa_username;
std::string sa_authname;
std::string sa_password;
std::string sa_device_type;

void reset_sip_settings() {
    nw_dhcp.clear();
    nw_address.clear();
    nw_subnetmask.clear();
    nw_gateway.clear();
    nw_dnsserver.clear();
    nw_dnsserver2.clear();
    nw_wanaddress.clear();
    nw_network.clear();
    nw_extern_isip = false;
    sa_username.clear();
    sa_authname.clear();
    sa_password.clear();
    sa_device_type.clear();
}

namespace {

const char* const kSettingsStatement =
    "select dhcp,address,subnetmask,gateway,dnsserver,dnsserver2,wanaddress from network_settings where "
    "lan_index='1'";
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

// Progress lines go out at once: the Asterisk console commands write to the
// same standard output, and whoever reads it must see the lines in order.
void say(const std::string& line) {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// inet_pton stops at a NUL byte, so a stored value with one inside would
// pass for its first part alone; such a value is no address.
bool parse_ipv4(const std::string& text, in_addr* out) {
    if (text.find('\0') != std::string::npos) return false;
    return inet_pton(AF_INET, text.c_str(), out) == 1;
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
void append_account(std::string& conf, const std::vector<std::string>& cols, const std::vector<bool>& nulls,
                    bool count_line, const char* table, bool* too_big) {
    if (cols.size() < 4 || nulls[0] || nulls[2] || nulls[3] || *too_big) return;
    if (holds_line_break(cols[0]) || holds_line_break(cols[2])) {
        fprintf(
            stderr,
            "sipconfgen: %s account \"%s\" left out: its user name or password holds a line break or NUL\n",
            table, printable(cols[0]).c_str());
        return;
    }
    sa_username = cols[0];
    sa_authname = cols[1];
    sa_password = cols[2];
    sa_device_type = cols[3];

    std::string stmt = "select template_data from templates where description='account_";
    sql_append_value(stmt, sa_device_type);
    stmt += "'";
    ConfigTemplate tpl;
    long long rows = -1;
    int found = fetch_template(stmt, tpl, &rows);
    if (rows < 0) return;  // statement rejected or no result set: silently skipped
    if (count_line) say("templates: " + std::to_string(rows));
    if (found != 0) return;

    std::string text = tpl.template_data;
    replace(text, "%SA_USERNAME%", sa_username);
    replace(text, "%SA_PASSWORD%", sa_password);
    if (conf.size() + text.size() + 4 > kMaxGeneratedFileSize) {
        *too_big = true;
        return;
    }
    conf += text;
    conf += kSeparator;
}

// Appends a section header and one account text per row of `statement`.
// A rejected list statement leaves the section with its header alone.
void append_section(std::string& conf, const char* header, const char* statement, bool count_line,
                    const char* table, bool* too_big) {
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
        append_account(conf, cols, nulls, count_line, table, too_big);
    }
    mysql_free_result(res);
}

}  // namespace

bool checkAddress(const std::string& text) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.') {
            parts.emplace_back();
        } else if (c >= '0' && c <= '9') {
            parts.back() += c;
            if (parts.back().size() > 3) return false;
        } else {
            return false;
        }
    }
    if (parts.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        if (parts[i].empty()) return false;
        if (strtoul(parts[i].c_str(), nullptr, 10) > 255) return false;
    }
    return true;
}

std::string network_address(const std::string& address, const std::string& netmask) {
    in_addr addr{};
    in_addr mask{};
    if (!parse_ipv4(address, &addr) || !parse_ipv4(netmask, &mask)) return "0.0.0.0";
    in_addr net{};
    net.s_addr = addr.s_addr & mask.s_addr;
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &net, buf, sizeof buf)) return "0.0.0.0";
    return buf;
}

int db_get_network_settings() {
    std::vector<std::string> cols;
    if (db_lookup(kSettingsStatement, &cols) != DB_ROW || cols.size() < 7) return -1;
    nw_dhcp = cols[0];
    nw_address = cols[1];
    nw_subnetmask = cols[2];
    nw_gateway = cols[3];
    nw_dnsserver = cols[4];
    nw_dnsserver2 = cols[5];
    nw_wanaddress = cols[6];
    nw_network = network_address(nw_address, nw_subnetmask);

    say("address    : " + nw_address);
    say("subnetmask : " + nw_subnetmask);
    say("gateway    : " + nw_gateway);
    say("dnsserver  : " + nw_dnsserver);
    say("dnsserver2 : " + nw_dnsserver2);
    say("wanaddress : " + nw_wanaddress);
    say("network    : " + nw_network);

    nw_extern_isip = !nw_wanaddress.empty() && checkAddress(nw_wanaddress);
    return 0;
}

int create_sip_conf(GeneratedFile* out) {
    ConfigTemplate tpl;
    if (fetch_template(kSipTemplateStatement, tpl) != 0) return -1;

    // The LAN settings fill the [general] part; a line break there would
    // add options of its own.
    for (const std::string* v : {&nw_address, &nw_subnetmask, &nw_wanaddress}) {
        if (holds_line_break(*v)) {
            fprintf(stderr,
                    "sipconfgen: the stored LAN settings hold a line break or NUL (\"%s\"): no SIP file\n",
                    printable(*v).c_str());
            return -2;
        }
    }
    std::string conf = tpl.template_data;
    std::string wan;
    if (!nw_wanaddress.empty()) wan = (nw_extern_isip ? "externaddr=" : "externhost=") + nw_wanaddress;
    replace(conf, "%NW_WAN%", wan);
    replace(conf, "%NW_NETWORK%", nw_network);
    replace(conf, "%NW_ADDRESS%", nw_address);
    replace(conf, "%NW_SUBNETMASK%", nw_subnetmask);
    // The bare WAN address or host name, for configurations that do not
    // take chan_sip's externaddr=/externhost= lines (chan_pjsip's
    // external_media_address, say).
    replace(conf, "%NW_WANADDRESS%", nw_wanaddress);
    conf += kSeparator;

    say("get door_modules");
    bool too_big = false;
    append_section(conf, "; Door Modules\r\n\r\n", kDoorModulesStatement, true, "door_modules", &too_big);
    say("get pstn_line");
    append_section(conf, "; PSTN Line\r\n\r\n", kPstnLineStatement, true, "pstn_line", &too_big);
    append_section(conf, "; SIP Accounts\r\n\r\n", kSipAccountsStatement, false, "sip_accounts", &too_big);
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

int sipconfgen_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    int opened = db_open();
    if (opened == DB_OPEN_NO_HANDLE) {
        say("Fehler mySQL Init");
        return 0;
    }
    if (opened != DB_OPEN_OK) {
        say("Fehler beim Verbinden zu mySQL");
        db_close();
        return 0;
    }
    if (db_get_network_settings() != 0) {
        say("Error: geting network settings");
        db_close();
        return 0;
    }

    // Everything is read before anything is written: a database lost on
    // the way would otherwise leave a file without some of its accounts.
    say("create sip.conf");
    GeneratedFile sip;
    const int sip_result = create_sip_conf(&sip);
    const bool have_sip = sip_result == 0;
    say("create rtp.conf");
    GeneratedFile rtp;
    const bool have_rtp = create_rtp_conf(&rtp) == 0;
    if (db_lost()) {
        fprintf(stderr,
                "sipconfgen: the database was lost while reading: no file is written, Asterisk is not "
                "reloaded\n");
        db_close();
        return 0;
    }
    bool written = sip_result != -2;
    if (have_sip && write_template_file(sip.path, sip.text, sip.kind) != 0) written = false;
    if (have_rtp && write_template_file(rtp.path, rtp.text, rtp.kind) != 0) written = false;
    if (!written) {
        // Asterisk keeps running on the files it has; a reload now could
        // apply one new file without the other.
        fprintf(stderr, "sipconfgen: Asterisk is not reloaded, a file could not be written\n");
        db_close();
        return 0;
    }

    say("asterisk reload");
    // The console's own output shares our standard output; nothing of ours
    // may still sit in the buffer when it starts.
    fflush(stdout);
    int rc = system("/usr/sbin/asterisk -rx 'reload'");
    fflush(stdout);
    rc = system("/usr/sbin/asterisk -rx 'core reload'");
    (void)rc;

    db_close();
    return 0;
}
