// vemo-check against the sample building: the clean building has no
// error, and each building broken by one change gives its finding.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>

#include "files.h"
#include "run_cmd.h"
#include "temp_dir.h"
#include "testdb.h"

namespace {

// Runs vemo-check with `args`. They are taken by value, so the program path can go in front as the
// command's first word without touching the caller's list.
CmdResult vemo_check(std::vector<std::string> args = {}) {
    args.insert(args.begin(), VEMO_CHECK_BIN);
    return run_cmd(args);
}

// Every case starts from the same sample: the database is reset first, so no change made by an
// earlier case carries over into the next.
void load_sample(TestDb& db) {
    db.reset();
    db.exec_file(source_path("db/sample.sql"));
}

// The lines of `out` that report `code`.
std::vector<std::string> findings(const std::string& out, const std::string& code) {
    // Keeps the matching lines in the order vemo-check printed them, which the dialplan test
    // relies on when it indexes the result.
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    // Reads the output a line at a time; getline drops the newline, so a finding's closing bracket
    // is the last character of `line`.
    while (std::getline(in, line)) {
        // A finding line ends in its code in square brackets. For code "ring-time" (9 characters),
        // a line must be longer than 11 characters and its last 11 must read "[ring-time]". The
        // brackets keep a code from matching the tail of a longer one, and the summary line,
        // having none, never matches.
        if (line.size() > code.size() + 2 &&
            line.compare(line.size() - code.size() - 2, code.size() + 2, "[" + code + "]") == 0)
            lines.push_back(line);
    }
    return lines;
}

// One row of the case tables: a single SQL change to the sample and what vemo-check must print for
// it. All fields are string literals, so the tables are plain constant arrays.
struct Broken {
    // A label only: it is handed to SCOPED_TRACE, so that a failure names the case.
    const char* what;
    const char* sql;         // one change to the sample building
    const char* code;        // the finding it must give
    // Matched as a prefix of the line, such as "error: call_routings apartment 1 priority 1:", so
    // severity, table and row must all agree.
    const char* line_start;  // how that finding's line begins: severity, table, row
    // Searched for anywhere in the same line that matched line_start, not in some other finding
    // with the same code.
    const char* says;        // and a piece of its message
};

// Each is an error: vemo-check exits 1.
const Broken kBrokenBuildings[] = {
    {"typo in a routing entry",
     "UPDATE call_routings SET sip_accounts='Kueche, Flur' WHERE apartment_id=1 AND priority=1",
     "entry-not-a-phone", "error: call_routings apartment 1 priority 1:",
     "\"Kueche\" names no phone of flat 11 (Müller): the concierge rings instead"},
    {"entry naming two phones", "UPDATE sip_accounts SET name='Küche' WHERE username='1102'",
     "entry-not-a-phone", "error: call_routings apartment 1 priority 1:", "names 2 phones of flat 11"},
    {"no priority 1, no contact number", "DELETE FROM call_routings WHERE apartment_id=3", "no-first-step",
     "error: apartments id 3 (21):", "a call to it ends at once"},
    {"no priority 1, contact number in use but empty", "UPDATE apartments SET contact_number='' WHERE id=5",
     "no-first-step", "error: apartments id 5 (31):", "in use but empty"},
    {"priority 1 stored twice", "UPDATE call_routings SET priority=1 WHERE apartment_id=2 AND priority=2",
     "priority-duplicate", "error: call_routings apartment 2 priority 1:", "stored 2 times"},
    {"ring time zero", "UPDATE call_routings SET ring_time=0 WHERE apartment_id=1 AND priority=1",
     "ring-time", "error: call_routings apartment 1 priority 1:", "not positive"},
    {"ring time NULL", "UPDATE call_routings SET ring_time=NULL WHERE apartment_id=4", "ring-time",
     "error: call_routings apartment 4 priority 1:", "ring time NULL"},
    {"caller number shared", "UPDATE apartments SET caller_number='11' WHERE id=2", "number-duplicate",
     "error: apartments id 2 (11):", "shared by 2 flats"},
    {"caller number empty", "UPDATE apartments SET caller_number='' WHERE id=3", "number-empty",
     "error: apartments id 3 ():", "can never be called"},
    {"caller number is a door module's user name", "UPDATE apartments SET caller_number='garage' WHERE id=2",
     "number-is-door-module", "error: apartments id 2 (garage):", "never the door module"},
    {"contact number with a blank", "UPDATE apartments SET contact_number='+49 176 12345678' WHERE id=1",
     "contact-unsafe", "error: apartments id 1 (11):", "cannot be dialled"},
    {"no active PSTN line", "UPDATE pstn_line SET active='0'", "pstn-not-single",
     "error: pstn_line active lines:", "0 active PSTN lines"},
    {"two active PSTN lines", "UPDATE pstn_line SET active='1'", "pstn-not-single",
     "error: pstn_line active lines:",
     "2 active PSTN lines (one is needed): the contact numbers of 3 flat(s)"},
    {"concierge station renamed", "UPDATE door_modules SET name='Loge' WHERE username='loge'", "no-concierge",
     "error: call_routings apartment 1 priority 2:", "0 door modules are named Concierge"},
    {"two concierge stations", "UPDATE door_modules SET name='Concierge Garage' WHERE username='garage'",
     "no-concierge", "error: call_routings apartment 1 priority 2:", "2 door modules are named Concierge"},
    {"user name shared by a door module and a phone",
     "UPDATE door_modules SET username='1101' WHERE username='garage'", "username-duplicate",
     "error: door_modules username 1101:", "used 2 times (door_modules, sip_accounts)"},
    {"user name shared by an inactive phone", "UPDATE sip_accounts SET username='1101' WHERE username='1103'",
     "username-duplicate", "error: sip_accounts username 1101:", "used 2 times (sip_accounts)"},
    {"user name with a blank", "UPDATE sip_accounts SET username='12 01' WHERE username='1201'",
     "username-unsafe", "error: sip_accounts username 12 01:", "holds a blank"},
    {"user name with a bracket", "UPDATE door_modules SET username='tuer]1' WHERE username='tuer1'",
     "username-unsafe", "error: door_modules username tuer]1:", "holds ']'"},
    {"user name with a line break", "UPDATE sip_accounts SET username='12\\n01' WHERE username='1201'",
     "value-line-break", "error: sip_accounts username 12\\n01:", "sipconfgen leaves the device out"},
    {"empty user name", "UPDATE pstn_line SET username='' WHERE username='sipgate'", "username-empty",
     "error: pstn_line username :", "cannot register"},
    {"empty password", "UPDATE sip_accounts SET password='' WHERE username='1101'", "password-empty",
     "error: sip_accounts username 1101:", "any device on the network can register"},
    {"password with a semicolon", "UPDATE door_modules SET password='ab;cd' WHERE username='loge'",
     "password-semicolon", "error: door_modules username loge:", "comment"},
    {"device type without its template", "UPDATE sip_accounts SET device_type='fone' WHERE username='2101'",
     "no-template", "error: sip_accounts username 2101:", "has no template \"account_fone\""},
    {"account template stored twice",
     "INSERT INTO templates (description, template_data, filename_dest) SELECT description, template_data, "
     "filename_dest FROM templates WHERE description='account_doormodule'",
     "no-template", "error: door_modules username garage:", "has 2 templates \"account_doormodule\""},
    {"mistyped placeholder",
     "UPDATE templates SET template_data=REPLACE(template_data, '%SA_PASSWORD%', '%SA_PASWORD%') "
     "WHERE description='account_phone'",
     "placeholder-unknown", "error: templates description account_phone:",
     "%SA_PASWORD% is filled by no generator: it is written into the file as it stands (meant "
     "%SA_PASSWORD%?)"},
    {"placeholder in lower case",
     "UPDATE templates SET template_data=REPLACE(template_data, '%NW_ADDRESS%', '%nw_address%') "
     "WHERE description='sip_sip.conf'",
     "placeholder-unknown", "error: templates description sip_sip.conf:", "letter case counts"},
    {"account placeholder in the head template",
     "UPDATE templates SET template_data=CONCAT(template_data, '; %SA_USERNAME%') WHERE "
     "description='sip_sip.conf'",
     "placeholder-unknown",
     "error: templates description sip_sip.conf:", "filled only in the account templates"},
    {"SIP head template missing", "DELETE FROM templates WHERE description='sip_sip.conf'",
     "template-missing",
     "error: templates description sip_sip.conf:", "sipconfgen does not write the SIP channel file"},
    {"RTP template stored twice",
     "INSERT INTO templates (description, template_data, filename_dest) VALUES ('sip_rtp.conf', '', "
     "'/tmp/x')",
     "template-duplicate", "error: templates description sip_rtp.conf:", "counts as missing"},
    {"static interface template missing",
     "DELETE FROM templates WHERE description='network_interfaces_static'", "template-missing",
     "error: templates description network_interfaces_static:", "netconfgen"},
    {"empty destination", "UPDATE templates SET filename_dest='' WHERE description='sip_rtp.conf'",
     "destination-empty", "error: templates description sip_rtp.conf:", "filename_dest is empty"},
    {"relative destination", "UPDATE templates SET filename_dest='rtp.conf' WHERE description='sip_rtp.conf'",
     "destination-relative", "error: templates description sip_rtp.conf:", "not an absolute path"},
    {"destination is a directory",
     "UPDATE templates SET filename_dest='/tmp' WHERE description='sip_rtp.conf'", "destination-directory",
     "error: templates description sip_rtp.conf:", "is a directory"},
    {"no LAN 1 row", "DELETE FROM network_settings", "lan-missing",
     "error: network_settings lan_index 1:", "generate nothing"},
    {"LAN 1 row twice",
     "INSERT INTO network_settings (lan_index, dhcp, address, subnetmask) VALUES (1, '1', '', '')",
     "lan-duplicate", "error: network_settings lan_index 1:", "2 rows for LAN 1"},
    {"static address out of range", "UPDATE network_settings SET address='192.0.2.300'", "address-invalid",
     "error: network_settings lan_index 1:", "\"192.0.2.300\" is not a dotted-quad"},
    {"netmask with a hole", "UPDATE network_settings SET subnetmask='255.0.255.0'", "netmask-invalid",
     "error: network_settings lan_index 1:", "not an IPv4 netmask"},
    {"gateway a host name", "UPDATE network_settings SET gateway='router.example'", "gateway-invalid",
     "error: network_settings lan_index 1:", "no default route"},
    {"gateway outside the subnet", "UPDATE network_settings SET gateway='198.51.100.1'", "gateway-outside",
     "error: network_settings lan_index 1:", "outside the subnet of 192.0.2.10/255.255.255.0"},
    {"line break in the name server", "UPDATE network_settings SET dnsserver='192.0.2.53\\nsearch x'",
     "value-line-break", "error: network_settings lan_index 1:", "refuse to write"},
};

// Each is a warning only: vemo-check still exits 0.
const Broken kDoubtfulBuildings[] = {
    {"gap in the priorities", "UPDATE call_routings SET priority=4 WHERE apartment_id=2 AND priority=3",
     "priority-unreached",
     "warning: call_routings apartment 2 priority 4:", "no single routing of priority 3"},
    {"routing of only inactive phones",
     "UPDATE call_routings SET sip_accounts='Büro' WHERE apartment_id=1 AND priority=1", "only-inactive",
     "warning: call_routings apartment 1 priority 1:", "rings nobody"},
    {"routing naming nobody", "UPDATE call_routings SET sip_accounts=',' WHERE apartment_id=2 AND priority=2",
     "routing-empty", "warning: call_routings apartment 2 priority 2:", "names no phone"},
    {"contact number in use but empty behind routings", "UPDATE apartments SET contact_number='' WHERE id=1",
     "contact-empty", "warning: apartments id 1 (11):", "call ends instead of being forwarded"},
    {"phone of no flat", "UPDATE sip_accounts SET apartment_id=99 WHERE username='3101'", "phone-no-flat",
     "warning: sip_accounts username 3101:", "no routing rings it"},
    {"user name with a hyphen", "UPDATE sip_accounts SET username='my-phone' WHERE username='1201'",
     "username-dash", "warning: sip_accounts username my-phone:", "records \"my\""},
    {"no gateway", "UPDATE network_settings SET gateway=''", "gateway-none",
     "warning: network_settings lan_index 1:", "own subnet"},
    {"name server a host name", "UPDATE network_settings SET dnsserver2='dns.example'", "dns-invalid",
     "warning: network_settings lan_index 1:", "resolver ignores it"},
    {"DHCP address not recorded yet", "UPDATE network_settings SET dhcp='1', address=''", "address-invalid",
     "warning: network_settings lan_index 1:", "until netstatus records"},
};

// Passes when one finding line of code `c.code` both starts with `c.line_start` and contains
// `c.says`; on failure the run's output and error text are printed.
void expect_finding(const Broken& c, const CmdResult& r) {
    const std::vector<std::string> lines = findings(r.out, c.code);
    // An ASSERT in a void helper returns only from the helper, so a missing code ends this case
    // while check_buildings goes on with the next one.
    ASSERT_FALSE(lines.empty()) << "no [" << c.code << "] in\n" << r.out << r.err;
    bool found = false;
    for (const std::string& line : lines) {
        // rfind from position 0 can only match at the start, which makes this a starts-with test.
        // Several lines may carry the code, and any one line meeting both conditions is enough.
        if (line.rfind(c.line_start, 0) == 0 && line.find(c.says) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << "expected a line beginning \"" << c.line_start << "\" saying \"" << c.says
                       << "\" in\n"
                       << r.out;
}

}  // namespace

// The sample must pass both without a dialplan and with the example extensions.conf, so the
// context check may add no error either.
TEST(VemoCheck, SampleBuildingHasNoError) {
    TestDb db;
    load_sample(db);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--dialplan", source_path("examples/asterisk/extensions.conf")}}) {
        const CmdResult r = vemo_check(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The text "error:" must appear nowhere in the output; warnings may.
        EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
        // Looks for the summary line that main prints after the findings; the newline in front
        // keeps "10 errors, " from passing as "0 errors, ".
        EXPECT_NE(r.out.find("\n0 errors, "), std::string::npos) << r.out;
    }
    // The chan_pjsip template set is as clean.
    db.exec_file(source_path("db/use-pjsip.sql"));
    // After use-pjsip.sql is applied to the same database, the run with the dialplan must still
    // exit 0; only the status is checked.
    const CmdResult r = vemo_check({"--dialplan", source_path("examples/asterisk/extensions.conf")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Each building of `table` made from the sample by its change must give
// its finding and exit with `status`.
static void check_buildings(const std::vector<Broken>& table, int status) {
    // One database serves the whole table. load_sample resets it before each case, so each
    // building differs from the sample by exactly its one change.
    TestDb db;
    for (const Broken& c : table) {
        // Names the case in every failure reported during this iteration, since all the cases run
        // inside one test.
        SCOPED_TRACE(c.what);
        load_sample(db);
        db.exec(c.sql);
        const CmdResult r = vemo_check();
        // The expected status follows main's rule: 1 when at least one error was found, 0 when
        // only warnings were.
        EXPECT_EQ(r.status, status) << r.out << r.err;
        expect_finding(c, r);
    }
}

TEST(VemoCheck, EachBrokenBuildingGivesItsError) {
    // The array is copied into a vector through its begin and end, so both tables share
    // check_buildings; the status is 1 because each case here is an error.
    check_buildings({std::begin(kBrokenBuildings), std::end(kBrokenBuildings)}, 1);
}

TEST(VemoCheck, DoubtfulBuildingsGiveWarningsOnly) {
    // Warnings alone leave the exit status at 0.
    check_buildings({std::begin(kDoubtfulBuildings), std::end(kDoubtfulBuildings)}, 0);
}

// Builds a dialplan of two files in a temporary directory and expects exactly the contexts that
// the account templates name but the files lack to be reported.
TEST(VemoCheck, ContextsMissingFromTheDialplan) {
    TestDb db;
    load_sample(db);
    TempDir dir;
    // The phones' context renamed in an included file; the door modules'
    // context only as a template, which is no context.
    write_file(dir / "extensions.conf",
               "[general]\n#include \"phones.conf\"\n[from-door](!)\n"
               "exten => s,1,NoOp()\n;[from-pstn]\n[from-pstn] ; the line\n");
    // The included file defines "from-phones", one letter off from the "from-phone" that the phone
    // template's finding names.
    write_file(dir / "phones.conf", "[from-phones]\nexten => s,1,NoOp()\n");
    const CmdResult r = vemo_check({"--dialplan", dir / "extensions.conf"});
    // A missing context is an error, so the run exits 1.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> lines = findings(r.out, "context-missing");
    // Exactly two findings are allowed, so nothing else in these files may be reported, such as
    // the "[from-pstn]" header that has a comment after it.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // Lines come in output order: the door module template's finding comes before the phone
    // template's.
    EXPECT_EQ(lines[0].rfind("error: templates description account_doormodule: context \"from-door\"", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("error: templates description account_phone: context \"from-phone\"", 0), 0u)
        << lines[1];
    // The message counts the devices built from that template; the sample building gives 7.
    EXPECT_NE(lines[1].find("its 7 device(s)"), std::string::npos) << lines[1];

    // A dialplan that cannot be read stops the check.
    const CmdResult gone = vemo_check({"--dialplan", dir / "missing.conf"});
    // A dialplan that cannot be read makes main exit 2 before the database is opened, and the
    // error text names the file.
    EXPECT_EQ(gone.status, 2);
    EXPECT_NE(gone.err.find("missing.conf"), std::string::npos) << gone.err;
}

// The JSON output must get through a strict parser even when the values hold a quote, a backslash
// and bytes that are not UTF-8.
TEST(VemoCheck, JsonIsValidAndComplete) {
    TestDb db;
    // The sample comes first; the two changes below then force an error finding whose message
    // carries these characters.
    load_sample(db);
    // A quote and a backslash in an entry; a flat name in Latin-1 bytes,
    // which is no UTF-8.
    db.exec(
        "UPDATE call_routings SET sip_accounts='Kü\"che\\\\, Flur' WHERE apartment_id=1 AND priority=1;"
        "UPDATE apartments SET name=X'4DFC6C6C6572' WHERE id=1");
    const CmdResult r = vemo_check({"--json"});
    // entry-not-a-phone is an error, so the exit status is 1 in JSON mode too.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Python's parser is strict about escapes and UTF-8.
    const CmdResult py = run_python(
        "import json, sys\n"
        "findings = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "e = [f for f in findings if f['code'] == 'entry-not-a-phone'][0]\n"
        "assert set(e) == {'severity', 'table', 'row', 'code', 'message'}, e\n"
        "assert (e['severity'], e['table'], e['row']) == ('error', "
        "'call_routings', 'apartment 1 priority 1'), e\n"
        "assert e['message'].startswith('entry \"K\\u00fc\"che\\\\\" names no "
        "phone of flat 11 (M\\ufffdller)'), "
        "e['message']\n",
        r.out);
    // The script exits nonzero on a parse error or a failed assert. It expects exactly five keys,
    // the quote and backslash escaped back to themselves, and the flat name's non-UTF-8 byte
    // turned into U+FFFD.
    EXPECT_EQ(py.status, 0) << py.err << r.out;
}

// Each way of failing to read the input, and wrong arguments too, ends with status 2.
TEST(VemoCheck, UnreadableDatabaseExitsTwo) {
    TestDb db;
    load_sample(db);
    // main puts the path in MYSQL_UNIX_PORT, the client library's socket variable; a socket that
    // does not exist makes db_open fail.
    const CmdResult nowhere = vemo_check({"--socket", "/nonexistent/mysqld.sock"});
    EXPECT_EQ(nowhere.status, 2);
    EXPECT_NE(nowhere.err.find("vemo-check: cannot connect to the database"), std::string::npos)
        << nowhere.err;
    // The connection fails before any finding is printed, so standard output stays empty.
    EXPECT_EQ(nowhere.out, "");

    // With the templates table renamed, connecting still works but loading the building fails.
    db.exec("RENAME TABLE templates TO templates_old");
    const CmdResult no_table = vemo_check();
    // Renamed back straight after the run and before any check, so the database is whole again
    // whatever the run gave.
    db.exec("RENAME TABLE templates_old TO templates");
    EXPECT_EQ(no_table.status, 2);
    EXPECT_NE(no_table.err.find("vemo-check: cannot read the database"), std::string::npos) << no_table.err;
    // The read error must name the table that could not be read.
    EXPECT_NE(no_table.err.find("templates"), std::string::npos) << no_table.err;

    // An unknown argument prints the usage text to standard error and exits 2.
    const CmdResult usage = vemo_check({"--bogus"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: vemo-check"), std::string::npos) << usage.err;
}
