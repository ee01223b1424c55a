// The call path end to end: firstcall, nextcall and callanswered runs of the
// real program through the fake Asterisk against the private database.
#include <gtest/gtest.h>
#include <time.h>

#include "callpath_fixture.h"

namespace {

using Sets = std::vector<std::string>;

// Builds local time as fourteen digits, year first, so that comparing two stamps as strings orders
// them in time; the bounds check on the logged datetime only holds if the program stamps the row
// in the same zone and format.
std::string stamp_now() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[32];
    // Fourteen digits and the NUL fit easily in 32 bytes, so strftime never returns 0 here and buf
    // is always terminated.
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &t);
    return buf;
}

}  // namespace

// A door module calls a flat; nobody answers priority 1, the concierge does
// not answer priority 2, the contact number is dialled once, then the call
// ends; the log gets who answered.
TEST(CallPath, WorkedExampleFromRingToAnswer) {
    TestDb db;
    // Starting the counter at 55 rather than 1 shows that VEMO_CALLS_ID and the later callanswered
    // id are the inserted row's real id, not a fixed first value.
    load_building(db, "ALTER TABLE calls AUTO_INCREMENT=55");

    // Taking a stamp before and after the run brackets the row's datetime; both bounds are
    // inclusive, so a run that crosses a second boundary still passes.
    const std::string before = stamp_now();
    auto first = run_step({"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}});
    const std::string after = stamp_now();
    EXPECT_EQ(first.exit_status, 0);
    // The variables are read in exactly this order, and BLINDTRANSFER is read even though this
    // call sets no value for it.
    EXPECT_EQ(first.gets, (Sets{"CALLERID(num)", "EXTEN", "BLINDTRANSFER"}));
    // Every firstcall sets VEMO_RESULT=ERROR and VEMO_APARTMENT_ID=0 before anything else, so a
    // run cut off part way leaves the dialplan with a failure; VEMO_RESULT=OK comes only last.
    EXPECT_EQ(first.set_list(),
              (Sets{"VEMO_RESULT=ERROR", "VEMO_APARTMENT_ID=0", "VEMO_CALLS_ID=55", "VEMO_APARTMENT_ID=7",
                    "VEMO_DIALSTRING=SIP/211&SIP/212",
                    "VEMO_DIALSTRING_LOCAL=Local/10000@sipout&Local/11000@sipout", "VEMO_DEVICES=211&212",
                    "VEMO_RING_TIME=20", "VEMO_PRIORITY=1", "VEMO_RESULT=OK"}));

    // The dialplan carries these two from step to step.
    std::map<std::string, std::string> chan = {{"VEMO_APARTMENT_ID", first.last("VEMO_APARTMENT_ID")},
                                               {"VEMO_PRIORITY", first.last("VEMO_PRIORITY")}};
    // Expected sets of three successive nextcall runs: priority 2 names Concierge, which resolves
    // to door module c1 ("Concierge Lobby"); priority 3 has no routing, so the contact 555 goes
    // out on the one active line gw with priority 999; after 999 only the ERROR default is set.
    const std::vector<Sets> nexts = {
        {"VEMO_RESULT=ERROR", "VEMO_DIALSTRING=SIP/c1", "VEMO_DIALSTRING_LOCAL=Local/10000@sipout",
         "VEMO_DEVICES=c1", "VEMO_RING_TIME=30", "VEMO_PRIORITY=2", "VEMO_RESULT=OK"},
        {"VEMO_RESULT=ERROR", "VEMO_DIALSTRING=SIP/555@gw", "VEMO_DIALSTRING_LOCAL=", "VEMO_DEVICES=",
         "VEMO_RING_TIME=120", "VEMO_PRIORITY=999", "VEMO_RESULT=OK"},
        {"VEMO_RESULT=ERROR"},
    };
    // Each run gets the apartment id from firstcall unchanged and the priority the previous run
    // set, as the dialplan would pass them on.
    for (size_t i = 0; i < nexts.size(); ++i) {
        auto r = run_step({"nextcall"}, chan);
        EXPECT_EQ(r.gets, (Sets{"VEMO_APARTMENT_ID", "VEMO_PRIORITY"}));
        EXPECT_EQ(r.set_list(), nexts[i]) << "nextcall " << i + 1;
        // The last run sets no priority and last() gives "<unset>"; keeping the old value stops
        // that placeholder from entering chan.
        if (r.last("VEMO_PRIORITY") != "<unset>") chan["VEMO_PRIORITY"] = r.last("VEMO_PRIORITY");
    }

    // The peer is the part between "/" and the first "-", here 211, which the sip_accounts lookup
    // names Kitchen.
    auto answered = run_step({"callanswered", "55", "SIP/211-0000002a"});
    EXPECT_EQ(answered.exit_status, 0);
    // callanswered sends no AGI command at all, which is why it still completes when the channel
    // is already closed.
    EXPECT_TRUE(answered.commands.empty());

    EXPECT_EQ(call_row(db, "55"), "door1|Haust\xc3\xbcr|101|Weber|7|211|Kitchen");
    std::string stamp = db.value("SELECT datetime FROM calls WHERE id=55");
    // Fourteen characters, all digits, matching stamp_now's format so the string comparisons below
    // are meaningful.
    ASSERT_EQ(stamp.size(), 14u) << stamp;
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    // nextcall and callanswered only read or update, so the whole call leaves exactly the one row
    // firstcall inserted.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM calls"), "1");
}

TEST(CallPath, FirstCallCases) {
    struct Case {
        const char* name;
        std::string caller, exten, transfer;
        std::string extra_sql;
        Sets sets;
        std::string row;  // call_row of id 1, "<none>" when nothing is logged
    };
    const Sets& ok_weber = kWeberPriorityOne;
    // head is taken by value, so with() returns a new list of head followed by tail and leaves
    // start and logged untouched for the other cases.
    auto with = [](Sets head, const Sets& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The two defaults every firstcall sets first; a case expecting only these was neither logged
    // nor routed.
    const Sets start = {"VEMO_RESULT=ERROR", "VEMO_APARTMENT_ID=0"};
    // The building is reset for each case, so a logged call always gets id 1 and sets
    // VEMO_CALLS_ID=1 right after the defaults.
    const Sets logged = with(start, {"VEMO_CALLS_ID=1"});
    // Notable cases: a blind-transfer channel must split into exactly two pieces at "-", so
    // "SIP/311-a-0000002a" gives no peer; number 103 matches two flats and counts as none
    // (apartment 0, empty called name); the extra UPDATE activates oldgw, so no single active line
    // remains for the contact number.
    const std::vector<Case> cases = {
        {"sip account calls a flat", "311", "101", "", "", with(logged, ok_weber),
         "311|Kitchen|101|Weber|7||"},
        {"door module and sip account at once counts as door module", "dual", "101", "", "",
         with(logged, ok_weber), "dual|Side Entrance|101|Weber|7||"},
        {"unknown caller is routed but not logged", "stranger", "101", "", "", with(start, ok_weber),
         "<none>"},
        {"concierge whose routing rings only itself", "c1", "105", "", "",
         with(logged, {"VEMO_APARTMENT_ID=12", "VEMO_PRIORITY=1", "VEMO_RESULT=NEXTPRIO"}),
         "c1|Concierge Lobby|105|Lobby Flat|12||"},
        {"lower-case concierge is an ordinary door module", "dm9", "105", "", "",
         with(logged, {"VEMO_APARTMENT_ID=12", "VEMO_DIALSTRING=SIP/c1&SIP/c1",
                       "VEMO_DIALSTRING_LOCAL=Local/10000@sipout&Local/11000@sipout", "VEMO_DEVICES=c1&c1",
                       "VEMO_RING_TIME=15", "VEMO_PRIORITY=1", "VEMO_RESULT=OK"}),
         "dm9|concierge back door|105|Lobby Flat|12||"},
        {"concierge named exactly Concierge", "c1", "105", "",
         "UPDATE door_modules SET name='Concierge' WHERE username='c1'",
         with(logged, {"VEMO_APARTMENT_ID=12", "VEMO_PRIORITY=1", "VEMO_RESULT=NEXTPRIO"}),
         "c1|Concierge|105|Lobby Flat|12||"},
        {"concierge calling a flat whose only phone is inactive", "c1", "106", "", "",
         with(logged, {"VEMO_APARTMENT_ID=13", "VEMO_DIALSTRING=", "VEMO_DIALSTRING_LOCAL=", "VEMO_DEVICES=",
                       "VEMO_RING_TIME=20", "VEMO_PRIORITY=1", "VEMO_RESULT=OK"}),
         "c1|Concierge Lobby|106|Gaeste|13||"},
        {"blind transfer: caller is the transferring peer, not logged", "stranger", "door1",
         "SIP/311-0000002a", "",
         with(start,
              {"VEMO_DIALSTRING=SIP/door1", "VEMO_RING_TIME=30", "VEMO_CALLER_NAME=102", "VEMO_RESULT=DM"}),
         "<none>"},
        {"blind transfer with three pieces keeps the caller", "stranger", "door1", "SIP/311-a-0000002a", "",
         start, "<none>"},
        {"blind transfer from a known caller is not logged", "door1", "101", "SIP/311-0000002a", "",
         with(start, ok_weber), "<none>"},
        {"apartment phone calls a door module", "211", "door1", "", "",
         with(logged,
              {"VEMO_DIALSTRING=SIP/door1", "VEMO_RING_TIME=30", "VEMO_CALLER_NAME=101", "VEMO_RESULT=DM"}),
         "211|Kitchen|door1|Haust\xc3\xbcr|0||"},
        {"door module calls a door module", "door2", "door1", "", "",
         with(logged,
              {"VEMO_DIALSTRING=SIP/door1", "VEMO_RING_TIME=30", "VEMO_CALLER_NAME=door2", "VEMO_RESULT=DM"}),
         "door2|Garage Gate|door1|Haust\xc3\xbcr|0||"},
        {"unknown caller calls a door module", "stranger", "door1", "", "", start, "<none>"},
        {"number of two apartments is no apartment", "door1", "103", "", "", logged,
         "door1|Haust\xc3\xbcr|103||0||"},
        {"no routing of priority 1: contact number", "door1", "104", "", "",
         with(logged, {"VEMO_APARTMENT_ID=11", "CONTACT_NUMBER=+49301234", "CONTACT_NUMBER_USE=1",
                       "VEMO_DIALSTRING=SIP/+49301234@gw", "VEMO_DIALSTRING_LOCAL=", "VEMO_DEVICES=",
                       "VEMO_RING_TIME=120", "VEMO_PRIORITY=999", "VEMO_RESULT=OK"}),
         "door1|Haust\xc3\xbcr|104|Nur Kontakt|11||"},
        {"contact number not in use", "door1", "102", "", "",
         with(logged, {"VEMO_APARTMENT_ID=8", "CONTACT_NUMBER=0171", "CONTACT_NUMBER_USE=0"}),
         "door1|Haust\xc3\xbcr|102|Smith|8||"},
        {"contact number in use but no single active line", "door1", "104", "",
         "UPDATE pstn_line SET active='1'",
         with(logged, {"VEMO_APARTMENT_ID=11", "CONTACT_NUMBER=+49301234", "CONTACT_NUMBER_USE=1"}),
         "door1|Haust\xc3\xbcr|104|Nur Kontakt|11||"},
        {"unknown number", "door1", "999", "", "", logged, "door1|Haust\xc3\xbcr|999||0||"},
    };
    // One database serves all cases; load_building clears and refills it before each, so no case
    // sees another's rows.
    TestDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load_building(db, c.extra_sql);
        // BLINDTRANSFER is always passed, as the empty string when the case has no transfer,
        // matching what the dialplan hands over.
        auto r = run_step({"firstcall"},
                          {{"CALLERID(num)", c.caller}, {"EXTEN", c.exten}, {"BLINDTRANSFER", c.transfer}});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.set_list(), c.sets);
        EXPECT_EQ(call_row(db, "1"), c.row);
        // Checks that no second row was written besides the one call_row looks at, and that
        // unlogged cases wrote none.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM calls"), c.row == "<none>" ? "0" : "1");
    }
}

TEST(CallPath, NextCallCases) {
    struct Case {
        const char* name;
        std::string apartment, priority;
        std::string extra_sql;
        Sets sets;  // after the initial ERROR
    };
    // Builds the six sets a successful nextcall makes after the initial ERROR, in the order the
    // program sends them.
    auto ok = [](std::string dial, std::string local, std::string devices, std::string ring,
                 std::string prio) {
        return Sets{"VEMO_DIALSTRING=" + dial, "VEMO_DIALSTRING_LOCAL=" + local, "VEMO_DEVICES=" + devices,
                    "VEMO_RING_TIME=" + ring,  "VEMO_PRIORITY=" + prio,          "VEMO_RESULT=OK"};
    };
    // There is one Local entry per dialled device, in order, so one device gives l1 and two give
    // l2 whatever the usernames are.
    const std::string l1 = "Local/10000@sipout", l2 = "Local/10000@sipout&Local/11000@sipout";
    const Sets weber1 = ok("SIP/211&SIP/212", l2, "211&212", "20", "1");
    // The priority is read as atoi does and one is added: "" and "abc" give 0, so priority 1 is
    // looked up; " +1x" gives 1, so priority 2. Priority 898 leads to 899, which has no routing
    // and still reaches the contact number; 899 leads to 900, which does not. Wohnzimmer in flat
    // 14 is a phone of flat 8, so it is not found there and c1 takes its place.
    const std::vector<Case> cases = {
        {"empty priority means priority 1", "7", "", "", weber1},
        {"non-numeric priority means priority 1", "7", "abc", "", weber1},
        {"priority read as atoi does", "7", " +1x", "", ok("SIP/c1", l1, "c1", "30", "2")},
        {"routing that resolves only to the concierge is dialled", "12", "0", "",
         ok("SIP/c1&SIP/c1", l2, "c1&c1", "15", "1")},
        {"blanks around an entry are trimmed, the same phone twice rings twice", "14", "0", "",
         ok("SIP/611&SIP/611", l2, "611&611", "40", "1")},
        {"phone of another apartment stands for the concierge", "14", "1", "",
         ok("SIP/c1", l1, "c1", "45", "2")},
        {"gap in priorities leads to the contact number", "14", "2", "",
         ok("SIP/777@gw", "", "", "120", "999")},
        {"empty list gives empty dial texts", "15", "0", "", ok("", "", "", "10", "1")},
        {"inactive phone is not dialled", "13", "0", "", ok("", "", "", "20", "1")},
        {"first missing priority of a flat without contact use", "8", "0", "", {}},
        {"priority 2 of a flat without priority 1", "8", "1", "", ok("SIP/311", l1, "311", "20", "2")},
        {"898 may still reach the contact number", "11", "898", "",
         ok("SIP/+49301234@gw", "", "", "120", "999")},
        {"899 may not", "11", "899", "", {}},
        {"after the contact number the call ends", "7", "999", "", {}},
        {"no single active line", "11", "0", "UPDATE pstn_line SET active='1'", {}},
        {"empty contact number", "11", "0", "UPDATE apartments SET contact_number='' WHERE id=11", {}},
        {"two concierge modules: nobody replaces an entry", "7", "1",
         "INSERT INTO door_modules (username, name) VALUES ('c2', 'Concierge Garten')",
         ok("", "", "", "30", "2")},
        {"NULL ring time reads as empty", "7", "0",
         "UPDATE call_routings SET ring_time=NULL WHERE apartment_id=7",
         ok("SIP/211&SIP/212", l2, "211&212", "", "1")},
        {"no apartment at all", "", "0", "", {}},
        // The apartment id stands bare in the account lookup: only digits
        // may go there. The quoted routing lookup still finds flat 7.
        {"apartment id carrying SQL finds no account", "7 or 1=1", "0", "", ok("", "", "", "20", "1")},
        {"apartment id carrying arithmetic finds no account", "7-0", "0", "", ok("", "", "", "20", "1")},
    };
    TestDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh building plus its own extra statement, such as a second concierge
        // module or a NULL ring time.
        load_building(db, c.extra_sql);
        auto r = run_step({"nextcall"}, {{"VEMO_APARTMENT_ID", c.apartment}, {"VEMO_PRIORITY", c.priority}});
        EXPECT_EQ(r.exit_status, 0);
        // nextcall always sets ERROR first; an empty c.sets means the run stopped after that
        // default.
        Sets want = {"VEMO_RESULT=ERROR"};
        want.insert(want.end(), c.sets.begin(), c.sets.end());
        EXPECT_EQ(r.set_list(), want);
    }
}

// With neither variable set, both read as empty; there is no apartment to route, so only the ERROR
// default is set.
TEST(CallPath, NextCallWithoutApartmentVariable) {
    TestDb db;
    load_building(db);
    auto r = run_step({"nextcall"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.set_list(), (Sets{"VEMO_RESULT=ERROR"}));
}

TEST(CallPath, CallAnsweredCases) {
    struct Case {
        const char* name;
        std::string id, channel;
        std::string row1;  // answered|answered_name of row 1 afterwards
    };
    // The peer is taken from the part before the first "-" and after the first "/", so
    // "SIP/my-phone-0000002a" gives my and "SIP/212/x-01" gives 212; "SIP-0001" has no "/" in that
    // part, so no peer and no update.
    const std::vector<Case> cases = {
        {"sip account", "1", "SIP/211-0000002a", "211|Kitchen"},
        {"door module", "1", "SIP/door2-0000002a", "door2|Garage Gate"},
        {"sip account wins over door module", "1", "SIP/dual-00000001", "dual|Dual Phone"},
        {"unknown peer is recorded without a name", "1", "SIP/999-00000001", "999|"},
        {"several dashes: the part before the first", "1", "SIP/my-phone-0000002a", "my|"},
        {"no dash at all", "1", "SIP/212", "212|Hall"},
        {"further slashes are ignored", "1", "SIP/212/x-01", "212|Hall"},
        {"id 0 writes nothing", "0", "SIP/211-0000002a", "old|Alt"},
        {"id of no row changes nothing", "77", "SIP/211-0000002a", "old|Alt"},
        {"channel without a peer writes nothing", "1", "SIP-0001", "old|Alt"},
        {"empty channel writes nothing", "1", "", "old|Alt"},
        {"dashes only write nothing", "1", "---", "old|Alt"},
    };
    TestDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Row 1 starts with old|Alt so a case that must write nothing shows it unchanged; row 2
        // must keep keep|Bleibt in every case, proving the update reaches only the given id.
        load_building(
            db,
            "INSERT INTO calls (id, caller, answered, answered_name) VALUES (1, 'door1', 'old', 'Alt'),"
            " (2, 'door2', 'keep', 'Bleibt')");
        auto r = run_step({"callanswered", c.id, c.channel});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_status, 0);
        // No AGI commands in any case, including those where nothing is written.
        EXPECT_TRUE(r.commands.empty());
        EXPECT_EQ(db.value("SELECT CONCAT(answered, '|', answered_name) FROM calls WHERE id=1"), c.row1);
        EXPECT_EQ(db.value("SELECT CONCAT(answered, '|', answered_name) FROM calls WHERE id=2"),
                  "keep|Bleibt");
    }
}

// The sample building of db/sample.sql works as a building: its doors, flats,
// concierge and outside line route, and every device it configures has the
// account template of its device type.
TEST(CallPath, SampleBuildingRoutes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        std::string result, dial;
    };
    const std::vector<Case> cases = {
        {"front door rings a flat",
         {"firstcall"},
         {{"CALLERID(num)", "tuer1"}, {"EXTEN", "11"}},
         "OK",
         "SIP/1101&SIP/1102"},
        {"flat without phone round goes to its landline",
         {"firstcall"},
         {{"CALLERID(num)", "tuer1"}, {"EXTEN", "31"}},
         "OK",
         "SIP/0305550123@sipgate"},
        {"phone calls the front door",
         {"firstcall"},
         {{"CALLERID(num)", "1201"}, {"EXTEN", "tuer1"}},
         "DM",
         "SIP/tuer1"},
        {"second round is the concierge",
         {"nextcall"},
         {{"VEMO_APARTMENT_ID", "1"}, {"VEMO_PRIORITY", "1"}},
         "OK",
         "SIP/loge"},
        {"then the mobile",
         {"nextcall"},
         {{"VEMO_APARTMENT_ID", "1"}, {"VEMO_PRIORITY", "2"}},
         "OK",
         "SIP/+4917612345678@sipgate"},
    };
    TestDb db;
    db.reset();
    // Loads the sample building instead of the fixture's, into a freshly reset database.
    db.exec_file(source_path("db/sample.sql"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_step(c.args, c.vars);
        EXPECT_EQ(r.last("VEMO_RESULT"), c.result) << testing::PrintToString(r.set_list());
        EXPECT_EQ(r.last("VEMO_DIALSTRING"), c.dial);
    }
    // Each of the three firstcall cases logs a call; the two nextcall cases add no row.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM calls"), "3");

    // A device whose type has no template would be left out of the SIP
    // channel file and could never register.
    auto untemplated = db.query(
        "SELECT d.username FROM (SELECT username, device_type FROM door_modules"
        " UNION ALL SELECT username, device_type FROM pstn_line WHERE active='1'"
        " UNION ALL SELECT username, device_type FROM sip_accounts WHERE active='1') d"
        " LEFT JOIN templates t ON t.description = CONCAT('account_', d.device_type)"
        " WHERE t.description IS NULL");
    // On failure the message names how many devices lack a template and the first such username.
    EXPECT_TRUE(untemplated.empty()) << untemplated.size() << " devices without a template, first "
                                     << (untemplated.empty() ? "" : *untemplated[0][0]);
}

namespace {

// Records every statement the server receives from other connections while
// it lives (the server's general query log, kept in a table).
struct StatementLog {
    // Only a reference is kept, so the TestDb must outlive the log.
    TestDb& db;
    // Logging is switched off before the truncate and on after it, so the log starts empty and
    // then records every query sent by any connection to the table mysql.general_log.
    explicit StatementLog(TestDb& d) : db(d) {
        db.exec(
            "SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=0; TRUNCATE mysql.general_log;"
            "SET GLOBAL general_log=1");
    }
    // Switching the log off again keeps later tests from filling mysql.general_log.
    ~StatementLog() { db.exec("SET GLOBAL general_log=0"); }
    // Returns the statements logged since construction or the previous call and then empties the
    // log, so each call covers one run; the test's own connection is excluded by thread_id, and
    // the binary conversion keeps each statement's bytes as sent.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        for (const auto& r : db.query("SELECT CONVERT(argument USING binary) FROM mysql.general_log WHERE "
                                      "command_type='Query' AND thread_id <> CONNECTION_ID()")) {
            out.push_back(r[0] ? *r[0] : "NULL");
        }
        db.exec("SET GLOBAL general_log=0; TRUNCATE mysql.general_log; SET GLOBAL general_log=1");
        return out;
    }
};

}  // namespace

// The statements go out exactly as written, values in their quotes, the
// apartment id bare in the phone lookup, and each lookup once: the callee's
// apartment or door module serves both the call log and the route, and the
// caller's door-module lookup tells whether a door module calls.
TEST(CallPath, StatementsAsSent) {
    TestDb db;
    load_building(db);
    StatementLog log(db);

    // Six statements: one door-module lookup of the caller, one apartment lookup serving both the
    // log row and the route, the insert, the priority 1 routing, and one phone lookup per routing
    // entry.
    run_step({"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}});
    auto first = log.taken();
    // The stamp is read back from the row to build the expected insert text; this query comes from
    // the test's own connection, which taken() leaves out.
    const std::string stamp = db.value("SELECT datetime FROM calls WHERE id=1");
    EXPECT_EQ(
        first,
        (Sets{"Select name from door_modules where username='door1'",
              "select id,contact_number,contact_number_use,name from apartments where caller_number='101'",
              "insert into calls set datetime='" + stamp +
                  "', apartment_id='7', caller='door1', "
                  "caller_name='Haust\xc3\xbcr', called='101', called_name='Weber'",
              "select priority,sip_accounts,ring_time from call_routings where apartment_id='7' and "
              "priority='1'",
              "select username, active from sip_accounts where name='Kitchen' and apartment_id=7",
              "select username, active from sip_accounts where name='Hall' and apartment_id=7"}));

    // Concierge is first looked up as a phone of flat 7 and, when none is found, as a door module
    // whose name starts with Concierge.
    run_step({"nextcall"}, {{"VEMO_APARTMENT_ID", "7"}, {"VEMO_PRIORITY", "1"}});
    EXPECT_EQ(log.taken(),
              (Sets{"select priority,sip_accounts,ring_time from call_routings where apartment_id='7' and "
                    "priority='2'",
                    "select username, active from sip_accounts where name='Concierge' and apartment_id=7",
                    "select username from door_modules where name Like 'Concierge%'"}));

    // Priority 3 has no routing, so the contact number is fetched only when in use, then the
    // active PSTN lines.
    run_step({"nextcall"}, {{"VEMO_APARTMENT_ID", "7"}, {"VEMO_PRIORITY", "2"}});
    EXPECT_EQ(log.taken(),
              (Sets{"select priority,sip_accounts,ring_time from call_routings where apartment_id='7' and "
                    "priority='3'",
                    "select contact_number from apartments where id='7' and contact_number_use='1'",
                    "select username from pstn_line where active='1'"}));

    // sip_accounts is asked before door_modules, which is why a username in both tables answers
    // with the SIP account's name.
    run_step({"callanswered", "1", "SIP/door2-0000002a"});
    EXPECT_EQ(log.taken(),
              (Sets{"Select name from sip_accounts where username='door2'",
                    "Select name from door_modules where username='door2'",
                    "update calls set answered='door2', answered_name='Garage Gate' where id='1'"}));

    // Id 0 returns before any lookup, so no statement reaches the server.
    run_step({"callanswered", "0", "SIP/door2-0000002a"});
    EXPECT_EQ(log.taken(), Sets{});

    // A door module called directly is looked up by username after the apartment lookup fails, and
    // the call is logged with apartment 0; the last statement asks for the caller's apartment
    // number through its SIP account, and door2 has none, so FirstCallCases shows VEMO_CALLER_NAME
    // set to door2 instead.
    run_step({"firstcall"}, {{"CALLERID(num)", "door2"}, {"EXTEN", "door1"}});
    const std::string stamp2 = db.value("SELECT datetime FROM calls WHERE id=2");
    EXPECT_EQ(
        log.taken(),
        (Sets{"Select name from door_modules where username='door2'",
              "select id,contact_number,contact_number_use,name from apartments where caller_number='door1'",
              "Select name,username from door_modules where username='door1'",
              "insert into calls set datetime='" + stamp2 +
                  "', apartment_id='0', caller='door2', "
                  "caller_name='Garage Gate', called='door1', called_name='Haust\xc3\xbcr'",
              "select caller_number from apartments where id = (Select apartment_id from sip_accounts where "
              "username = 'door2')"}));
}
