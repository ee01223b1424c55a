// Every lookup the programs send is answered from an index: the programs
// run against a building large enough for the optimizer to care, the
// server's statement log records what they sent, and EXPLAIN of each
// statement must show no full table scan. Only the account lists of
// sipconfgen, which read every row by design, may scan. The call log's
// listings must also come in the index's order, without sorting the log.
#include <gtest/gtest.h>

#include <set>

#include "agi_peer.h"
#include "run_cmd.h"
#include "testdb.h"

namespace {

const char* kBuilding =
    "INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use)"
    " SELECT seq, CONCAT('Wohnung ', seq), CONCAT(100000 + seq), CONCAT('0301', seq), IF(seq % 2 = 0, '1', "
    "'0')"
    " FROM seq_1_to_5000;"
    "INSERT INTO sip_accounts (name, username, active, apartment_id, authname, password, device_type)"
    " SELECT ELT(k.seq, 'Kueche', 'Flur', 'Mobil'), CONCAT('3', LPAD(a.seq, 6, '0'), k.seq), '1', a.seq,"
    " 'a', 'p', 'phone' FROM seq_1_to_5000 a, seq_1_to_3 k;"
    "INSERT INTO call_routings (apartment_id, priority, sip_accounts, ring_time)"
    " SELECT a.seq, k.seq, ELT(k.seq, 'Kueche, Flur', 'Mobil', 'Concierge'), 20 FROM seq_1_to_5000 a, "
    "seq_1_to_3 k;"
    "INSERT INTO door_modules (username, name, authname, password, device_type)"
    " SELECT CONCAT('dm', seq), IF(seq = 1, 'Concierge', CONCAT('Tuer ', seq)), 'a', 'p', 'doormodule'"
    " FROM seq_1_to_500;"
    "INSERT INTO pstn_line (username, active, authname, password, device_type)"
    " SELECT CONCAT('gw', seq), IF(seq = 1, '1', '0'), 'a', 'p', 'pstngateway' FROM seq_1_to_200;"
    "INSERT INTO network_settings (lan_index, dhcp, address, subnetmask, gateway, dnsserver, dnsserver2)"
    " SELECT seq, '0', '192.0.2.20', '255.255.255.0', '192.0.2.1', '192.0.2.53', '' FROM seq_1_to_200;"
    "INSERT INTO templates (description, template_data, filename_dest)"
    " SELECT CONCAT('unused_', seq), 'x', '/nonexistent/x' FROM seq_1_to_500;"
    "INSERT INTO templates (description, template_data, filename_dest) VALUES"
    " ('sip_sip.conf', '[general]', '/nonexistent/sip.conf'), ('sip_rtp.conf', 'x', '/nonexistent/rtp.conf'),"
    " ('account_phone', '[%SA_USERNAME%]', ''), ('account_doormodule', '[%SA_USERNAME%]', ''),"
    " ('account_pstngateway', '[%SA_USERNAME%]', '');"
    "INSERT INTO calls (datetime, apartment_id, caller, called, answered)"
    " SELECT DATE_FORMAT(TIMESTAMP '2026-01-01 00:00:00' + INTERVAL seq * 29 SECOND, '%Y%m%d%H%i%s'),"
    " seq % 5000 + 1, 'dm2', CONCAT(100000 + seq % 5000 + 1), IF(seq % 100 = 0, '', '30000011')"
    " FROM seq_1_to_20000;"
    "ANALYZE TABLE apartments, sip_accounts, call_routings, door_modules, pstn_line, network_settings,"
    " templates, calls";

// One callrouter step.
AgiRunResult step(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars = {}) {
    AgiRunOptions o;
    o.program = CALLROUTER_BIN;
    o.args = args;
    o.variables = vars;
    return run_agi(o);
}

}  // namespace

TEST(IndexUsage, NoLookupScansATable) {
    TestDb db;
    db.reset();
    db.exec(kBuilding);
    db.exec(
        "SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=0; TRUNCATE mysql.general_log;"
        "SET GLOBAL general_log=1");

    // Every kind of lookup: door module and phone callers, apartment and
    // door-module callees, the concierge, the contact stage, the answer.
    step({"firstcall"}, {{"CALLERID(num)", "dm7"}, {"EXTEN", "100010"}});
    step({"firstcall"}, {{"CALLERID(num)", "30000101"}, {"EXTEN", "dm3"}});
    step({"firstcall"}, {{"CALLERID(num)", "dm2"}, {"EXTEN", "dm3"}});
    step({"nextcall"}, {{"VEMO_APARTMENT_ID", "10"}, {"VEMO_PRIORITY", "2"}});
    step({"nextcall"}, {{"VEMO_APARTMENT_ID", "10"}, {"VEMO_PRIORITY", "3"}});
    step({"callanswered", "5", "SIP/dm4-0000002a"});
    run_cmd({SIPCONFGEN_BIN});
    run_cmd({NETSTATUS_BIN});
    // The operator's call log: newest calls, one flat's, the unanswered.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {VEMO_LOG_BIN},
             {VEMO_LOG_BIN, "--flat", "100010"},
             {VEMO_LOG_BIN, "--unanswered"},
             {VEMO_LOG_BIN, "--since", "2026-01-07 12:00", "--limit", "0"},
             {VEMO_LOG_BIN, "--flat", "100010", "--since", "2026-01-02", "--unanswered", "--json"}}) {
        const CmdResult r = run_cmd(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    }
    db.exec("SET GLOBAL general_log=0");

    std::set<std::string> statements;
    for (const auto& r : db.query("SELECT CONVERT(argument USING binary) FROM mysql.general_log"
                                  " WHERE command_type='Query'")) {
        std::string s = r[0].value_or("");
        std::string head = s.substr(0, 6);
        for (auto& c : head) c = static_cast<char>(tolower(c));
        if (head == "select" || head == "update" || head == "insert") statements.insert(s);
    }
    db.exec("TRUNCATE mysql.general_log");

    int lookups = 0;
    for (const auto& s : statements) {
        if (s.rfind("insert", 0) == 0) continue;
        bool list = s.find("order by username") != std::string::npos;
        auto plan = db.query("EXPLAIN " + s);
        ASSERT_FALSE(plan.empty()) << s;
        for (const auto& row : plan) {
            // Columns: id, select_type, table, type, possible_keys, key, ...
            std::string type = row.size() > 3 ? row[3].value_or("") : "";
            if (!list) {
                EXPECT_NE(type, "ALL") << s;
            }
            std::string extra = row.size() > 9 ? row[9].value_or("") : "";
            if (s.find("from calls") != std::string::npos &&
                s.find("answered is null") == std::string::npos) {
                EXPECT_EQ(extra.find("filesort"), std::string::npos) << s << ": " << extra;
            }
        }
        if (!list) ++lookups;
    }
    EXPECT_GE(lookups, 19) << testing::PrintToString(statements);
}
