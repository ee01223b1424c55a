// Shared pieces of the call-path tests: a small building in the private
// database and one call step run through the fake Asterisk, as a process
// or through the FastAGI server.
#ifndef VEMO_CALLPATH_FIXTURE_H
#define VEMO_CALLPATH_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agi_peer.h"
#include "fastagi_server.h"
#include "testdb.h"

// Door modules door1, door2, the concierge c1 ("Concierge Lobby"), dm9
// (lower-case "concierge back door"), dual (also a SIP account); the PSTN
// line gw (and an inactive one). Apartments:
//   7  "Weber"   101: 1 Kitchen,Hall (211, 212; Büro 213 inactive), 2 Concierge; contact 555 in use
//   8  "Smith"   102: only priority 2 (Kitchen 311); contact 0171 not in use
//   9, 10        103: the same number twice
//   11           104: no routing, contact +49301234 in use
//   12           105: 1 "Concierge, Nobody", 2 Flur (411)
//   13           106: 1 Gast (511, inactive)
//   14           107: 1 " Living room , Living room" (611), 2 Wohnzimmer (apartment 8's), 4; contact 777 in
//   use 15           108: 1 with no entries
inline const char* kBuilding =
    "INSERT INTO door_modules (username, name, device_type) VALUES"
    " ('door1', 'Haust\xc3\xbcr', 'door'), ('door2', 'Garage Gate', 'door'),"
    " ('c1', 'Concierge Lobby', 'door'), ('dm9', 'concierge back door', 'door'),"
    " ('dual', 'Side Entrance', 'door');"
    "INSERT INTO pstn_line (username, active) VALUES ('gw', '1'), ('oldgw', '0');"
    "INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use) VALUES"
    " (7, 'Weber', '101', '555', '1'), (8, 'Smith', '102', '0171', '0'),"
    " (9, 'Dup A', '103', '', '0'), (10, 'Dup B', '103', '', '0'),"
    " (11, 'Nur Kontakt', '104', '+49301234', '1'), (12, 'Lobby Flat', '105', '', '0'),"
    " (13, 'Gaeste', '106', '', '0'), (14, 'Living', '107', '777', '1'), (15, 'Empty', '108', '', '0');"
    "INSERT INTO sip_accounts (name, username, active, apartment_id) VALUES"
    " ('Kitchen', '211', '1', 7), ('Hall', '212', '1', 7), ('B\xc3\xbcro', '213', '0', 7),"
    " ('Kitchen', '311', '1', 8), ('Wohnzimmer', '312', '1', 8), ('Dual Phone', 'dual', '1', 8),"
    " ('Flur', '411', '1', 12), ('Gast', '511', '0', 13), ('Living room', '611', '1', 14);"
    "INSERT INTO call_routings (apartment_id, priority, sip_accounts, ring_time) VALUES"
    " (7, 1, 'Kitchen,Hall', 20), (7, 2, 'Concierge', 30), (8, 2, 'Kitchen', 20),"
    " (12, 1, 'Concierge, Nobody', 15), (12, 2, 'Flur', 25), (13, 1, 'Gast', 20),"
    " (14, 1, ' Living room , Living room', 40), (14, 2, 'Wohnzimmer', 45), (14, 4, 'Living room', 50),"
    " (15, 1, '', 10)";

// What a firstcall sets once it routes a call to flat 7 (Weber), priority 1.
inline const std::vector<std::string> kWeberPriorityOne = {
    "VEMO_APARTMENT_ID=7",
    "VEMO_DIALSTRING=SIP/211&SIP/212",
    "VEMO_DIALSTRING_LOCAL=Local/10000@sipout&Local/11000@sipout",
    "VEMO_DEVICES=211&212",
    "VEMO_RING_TIME=20",
    "VEMO_PRIORITY=1",
    "VEMO_RESULT=OK"};

inline void load_building(TestDb& db, const std::string& extra = "") {
    db.reset();
    db.exec(kBuilding);
    if (!extra.empty()) db.exec(extra);
}

// Places one call step as the test's mode says: callrouter started for it
// (as Asterisk's AGI(callrouter,...)), or with VEMO_TEST_FASTAGI=1 through
// the test program's FastAGI server (AGI(agi://.../callrouter,...)), whose
// standard error during the call stands for the program's.
inline AgiRunResult run_call(AgiRunOptions o) {
    FastAgiServer* server = shared_fastagi_server(CALLROUTER_BIN);
    if (!server) return run_agi(o);
    if (!server->ok()) {
        ADD_FAILURE() << "no FastAGI server: " << server->err();
        return {};
    }
    o.fastagi = server->address();
    const size_t said_before = server->err().size();
    AgiRunResult r = run_agi(o);
    if (o.capture_stderr) r.err = server->err().substr(said_before);
    return r;
}

inline AgiRunResult run_step(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& vars = {}, int hangup_after = -1,
                             bool sighup = true) {
    AgiRunOptions o;
    o.program = CALLROUTER_BIN;
    o.args = args;
    o.variables = vars;
    o.hangup_after = hangup_after;
    o.sighup = sighup;
    return run_call(o);
}

// The call-log row `id` as "caller|caller_name|called|called_name|apartment_id|answered|answered_name",
// or "<none>".
inline std::string call_row(TestDb& db, const std::string& id) {
    auto rows = db.query(
        "SELECT caller, caller_name, called, called_name, apartment_id, answered, answered_name "
        "FROM calls WHERE id=" +
        id);
    if (rows.size() != 1) return "<none>";
    std::string s;
    for (size_t i = 0; i < rows[0].size(); ++i) {
        if (i) s += "|";
        s += rows[0][i] ? *rows[0][i] : "NULL";
    }
    return s;
}

#endif
