// The call path under hostile input, many calls at once and callers who
// hang up mid-run.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "callpath_fixture.h"

namespace {

using Sets = std::vector<std::string>;

}  // namespace

// Whatever the caller id holds is looked up and logged byte for byte, and
// never changes what a statement does.
TEST(CallPathHostile, CallerIdIsLookedUpAndLoggedExactly) {
    const std::string n39 = "abcdefghijklmnopqrstuvwxyz0123456789ABC";
    struct Case {
        const char* name;
        std::string caller_id;  // as Asterisk hands it over
        std::string username;   // the door module's username ("" for none besides door1)
        std::string logged;     // caller|caller_name of row 1, "<none>" when not logged
    };
    const std::vector<Case> cases = {
        {"single quote", "o'brien", "o'brien", "o'brien|Hostile 'Name'"},
        {"backslash", "a\\b", "a\\b", "a\\b|Hostile 'Name'"},
        {"backslash before quote", "a\\'b", "a\\'b", "a\\'b|Hostile 'Name'"},
        {"percent", "10%", "10%", "10%|Hostile 'Name'"},
        {"utf-8",
         "K\xc3\xbc"
         "che",
         "K\xc3\xbc"
         "che",
         "K\xc3\xbc"
         "che|Hostile 'Name'"},
        {"latin-1 byte", "M\xfcller", "M\xfcller", "M\xfcller|Hostile 'Name'"},
        {"39 characters", n39, n39, n39 + "|Hostile 'Name'"},
        {"longer than 39 is read as its first 39", n39 + "DEFGHI", n39, n39 + "|Hostile 'Name'"},
        // door1 is the only door module: a lookup changed by the value would
        // find it and log the call.
        {"or-true", "' OR '1'='1", "", "<none>"},
        {"or-true with backslash", "\\' OR 1=1 -- ", "", "<none>"},
        {"wildcard", "%", "", "<none>"},
        {"wildcard underscore", "door_", "", "<none>"},
    };
    TestDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db.reset();
        db.exec(
            "INSERT INTO door_modules (username, name) VALUES ('door1', 'Haustuer');"
            "INSERT INTO apartments (id, name, caller_number) VALUES (7, 'O''Brien \\\\ K\xc3\xbc"
            "che %', '101')");
        if (!c.username.empty()) {
            db.exec("INSERT INTO door_modules (username, name) VALUES (" + db.quote(c.username) +
                    ", 'Hostile ''Name''')");
        }
        auto r = run_step({"firstcall"}, {{"CALLERID(num)", c.caller_id}, {"EXTEN", "101"}});
        EXPECT_EQ(r.exit_status, 0);
        auto rows = db.query("SELECT caller, caller_name, called_name FROM calls");
        if (c.logged == "<none>") {
            EXPECT_TRUE(rows.empty());
            EXPECT_EQ(r.last("VEMO_CALLS_ID"), "<unset>");
        } else {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(*rows[0][0] + "|" + *rows[0][1], c.logged);
            EXPECT_EQ(*rows[0][2],
                      "O'Brien \\ K\xc3\xbc"
                      "che %");
            EXPECT_EQ(r.last("VEMO_CALLS_ID"), "1");
        }
        // The routing still happened with the one flat.
        EXPECT_EQ(r.last("VEMO_APARTMENT_ID"), "7");
    }
}

// The dialled number and names from rows take the same care: a routing
// entry, a called number and an answering peer holding quotes.
TEST(CallPathHostile, RowValuesAndDialledNumberKeepTheirBytes) {
    TestDb db;
    db.reset();
    db.exec(
        "INSERT INTO door_modules (username, name) VALUES ('door1', 'Haustuer');"
        "INSERT INTO apartments (id, name, caller_number) VALUES (7, 'Kid''s \\\\ flat', '1''01');"
        "INSERT INTO sip_accounts (name, username, active, apartment_id) VALUES"
        " ('Kid''s room', 'k''1', '1', 7), ('Bad\\\\Zimmer', 'b2', '1', 7);"
        "INSERT INTO call_routings VALUES (7, 1, ' Kid''s room ,Bad\\\\Zimmer', 20)");
    auto r = run_step({"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "1'01"}});
    EXPECT_EQ(r.last("VEMO_RESULT"), "OK");
    EXPECT_EQ(r.last("VEMO_DEVICES"), "k'1&b2");
    EXPECT_EQ(call_row(db, "1"), "door1|Haustuer|1'01|Kid's \\ flat|7||");

    auto a = run_step({"callanswered", "1", "SIP/k'1-0000002a"});
    EXPECT_EQ(a.exit_status, 0);
    EXPECT_EQ(call_row(db, "1"), "door1|Haustuer|1'01|Kid's \\ flat|7|k'1|Kid's room");

    // An id that tries to widen the update reaches no other row.
    db.exec("INSERT INTO calls (id, answered) VALUES (2, 'keep')");
    run_step({"callanswered", "2' or '1'='1", "SIP/b2-01"});
    EXPECT_EQ(db.value("SELECT answered FROM calls WHERE id=1"), "k'1");
}

// A user name holding a line break or a NUL byte would cut the dial string
// short or make Asterisk refuse it: that phone is left out, the others of
// the priority still ring. The same for the concierge and the contact
// number.
TEST(CallPathHostile, UserNamesWithLineBreaksOrNulAreNotDialled) {
    struct Case {
        const char* what;
        std::string bad;  // the user name of the flat's second phone
    };
    const std::vector<Case> cases = {{"LF", "12\n02"},
                                     {"CR LF", "12\r\n02"},
                                     {"NUL", std::string("11\0"
                                                         "02",
                                                         5)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDb db;
        db.reset();
        db.exec(
            "INSERT INTO door_modules (username, name) VALUES ('door1', 'Haustuer');"
            "INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use) VALUES"
            " (7, 'Flat', '101', '555', '1');"
            "INSERT INTO call_routings VALUES (7, 1, 'Kitchen,Hall,Office', 20)");
        db.exec(
            "INSERT INTO sip_accounts (name, username, active, apartment_id) VALUES"
            " ('Kitchen', '1101', '1', 7), ('Hall', " +
            db.quote(c.bad) +
            ", '1', 7),"
            " ('Office', '1103', '1', 7)");
        AgiRunOptions o;
        o.program = CALLROUTER_BIN;
        o.args = {"firstcall"};
        o.variables = {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}, {"BLINDTRANSFER", ""}};
        o.capture_stderr = true;
        AgiRunResult r = run_call(o);
        EXPECT_EQ(r.last("VEMO_RESULT"), "OK");
        EXPECT_EQ(r.last("VEMO_DIALSTRING"), "SIP/1101&SIP/1103");
        EXPECT_EQ(r.last("VEMO_DIALSTRING_LOCAL"), "Local/10000@sipout&Local/11000@sipout");
        EXPECT_EQ(r.last("VEMO_DEVICES"), "1101&1103");
        EXPECT_NE(r.err.find("not dialled"), std::string::npos) << r.err;

        // The contact number and the PSTN line follow the same rule.
        db.exec("DELETE FROM call_routings; INSERT INTO pstn_line (username, active) VALUES (" +
                db.quote(c.bad) + ", '1')");
        AgiRunResult p = run_step({"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}});
        EXPECT_EQ(p.last("VEMO_RESULT"), "ERROR");
        EXPECT_EQ(p.last("VEMO_DIALSTRING"), "<unset>");
    }
}

// Names longer than any fixed field, and NULL columns, are logged whole or
// as the empty text.
TEST(CallPathHostile, LongAndNullRowValues) {
    const std::string long_name(250, 'N');
    TestDb db;
    db.reset();
    db.exec("INSERT INTO door_modules (username, name) VALUES ('door1', '" + long_name +
            "'), ('door2', NULL);"
            "INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use) VALUES"
            " (123456789, '" +
            long_name +
            "', '101', NULL, NULL), (8, NULL, '102', '5', '1');"
            "INSERT INTO sip_accounts (name, username, active, apartment_id) VALUES ('" +
            long_name + "', 'p" + long_name +
            "', '1', 123456789), ('x', 'p2', NULL, 123456789);"
            "INSERT INTO call_routings VALUES (123456789, 1, '" +
            long_name +
            ",x', NULL);"
            "INSERT INTO pstn_line (username, active) VALUES (NULL, '1')");

    auto r = run_step({"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}});
    EXPECT_EQ(r.set_list(), (Sets{"VEMO_RESULT=ERROR", "VEMO_APARTMENT_ID=0", "VEMO_CALLS_ID=1",
                                  "VEMO_APARTMENT_ID=123456789", "VEMO_DIALSTRING=SIP/p" + long_name,
                                  "VEMO_DIALSTRING_LOCAL=Local/10000@sipout", "VEMO_DEVICES=p" + long_name,
                                  "VEMO_RING_TIME=", "VEMO_PRIORITY=1", "VEMO_RESULT=OK"}));
    EXPECT_EQ(call_row(db, "1"), "door1|" + long_name + "|101|" + long_name + "|123456789||");

    auto n = run_step({"firstcall"}, {{"CALLERID(num)", "door2"}, {"EXTEN", "102"}});
    EXPECT_EQ(n.set_list(), (Sets{"VEMO_RESULT=ERROR", "VEMO_APARTMENT_ID=0", "VEMO_CALLS_ID=2",
                                  "VEMO_APARTMENT_ID=8", "CONTACT_NUMBER=5", "CONTACT_NUMBER_USE=1",
                                  "VEMO_DIALSTRING=SIP/5@", "VEMO_DIALSTRING_LOCAL=", "VEMO_DEVICES=",
                                  "VEMO_RING_TIME=120", "VEMO_PRIORITY=999", "VEMO_RESULT=OK"}));
    EXPECT_EQ(call_row(db, "2"), "door2||102||8||");

    auto a = run_step({"callanswered", "1", "SIP/p" + long_name + "-0001"});
    EXPECT_EQ(a.exit_status, 0);
    EXPECT_EQ(db.value("SELECT answered_name FROM calls WHERE id=1"), long_name);
}

// Many calls starting at the same moment each get their own log row and
// id; none is lost or shared.
TEST(CallPathConcurrency, TwentyFirstCallsAtOnce) {
    TestDb db;
    load_building(db);
    constexpr int kCalls = 20;
    std::vector<AgiRunResult> results(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&results, i] {
            results[i] = run_step({"firstcall"}, {{"CALLERID(num)", i % 2 ? "door1" : "211"},
                                                  {"EXTEN", "10" + std::to_string(1 + i % 2)}});
        });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> ids;
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].exit_status, 0);
        std::string id = results[i].last("VEMO_CALLS_ID");
        ids.insert(id);
        std::string want = i % 2 ? "door1|Haust\xc3\xbcr|102|Smith|8||" : "211|Kitchen|101|Weber|7||";
        EXPECT_EQ(call_row(db, id), want);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM calls"), std::to_string(kCalls));
}

// Asterisk closes the pipes (and sends SIGHUP) when the caller hangs up. The
// run never dies of it: a call whose values all arrived is logged, one whose
// values were cut off is not, and every run ends promptly with status 0.
TEST(CallPathHangUp, RunsFinishCleanly) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int hangup_after;  // commands answered before the channel closes
        bool sighup;
        std::string row1;  // call_row of id 1 afterwards
    };
    const std::string logged = "door1|Haust\xc3\xbcr|101|Weber|7||";
    const std::vector<Case> cases = {
        // Without a signal here: it could arrive before the program is running.
        {"before the first command", {"firstcall"}, 0, false, "<none>"},
        {"while reading the caller's values", {"firstcall"}, 2, true, "<none>"},
        {"once the values are in", {"firstcall"}, 4, true, logged},
        {"after the log row", {"firstcall"}, 6, true, logged},
        {"in the middle of the dial strings", {"firstcall"}, 8, true, logged},
        {"closed channel without a signal", {"firstcall"}, 5, false, logged},
        {"nextcall cut off", {"nextcall"}, 2, true, "<none>"},
        {"nextcall while setting the result", {"nextcall"}, 4, true, "<none>"},
    };
    TestDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load_building(db);
        auto r = run_step(c.args,
                          {{"CALLERID(num)", "door1"},
                           {"EXTEN", "101"},
                           {"VEMO_APARTMENT_ID", "7"},
                           {"VEMO_PRIORITY", "1"}},
                          c.hangup_after, c.sighup);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited) << "signal " << r.term_signal;
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(call_row(db, "1"), c.row1);
    }

    // "callanswered" needs nothing from the channel: its update is made even
    // when the channel is already closed.
    load_building(db, "INSERT INTO calls (id, caller) VALUES (1, 'door1')");
    auto r = run_step({"callanswered", "1", "SIP/211-0000002a"}, {}, 0, false);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(db.value("SELECT CONCAT(answered, '|', answered_name) FROM calls WHERE id=1"), "211|Kitchen");
}
