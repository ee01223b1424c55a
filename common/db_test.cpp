// Quoting of values inside statements, checked against the real server:
// hostile values are stored byte for byte and never change the statement.
#include "db.h"

#include <gtest/gtest.h>

#include "testdb.h"

// Each case appends a value after an opening quote and compares the whole result, so a change that
// touched the text already in `stmt` also fails. In the last case every one of the four quotes is
// doubled, so the value cannot end the literal early.
TEST(SqlQuoting, OrdinaryValuesReadExactlyAsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"door1", "door1"},
        {"K\xc3\xbc"
         "che",
         "K\xc3\xbc"
         "che"},
        {"a\rb", "a\rb"},  // a carriage return stays raw
        {"100%", "100%"},
        {"", ""},
        {"it's", "it''s"},
        {"back\\slash", "back\\\\slash"},
        {"' OR '1'='1", "'' OR ''1''=''1"},
    };
    for (const auto& c : cases) {
        std::string s = "x='";
        sql_append_value(s, c.first.c_str());
        EXPECT_EQ(s, "x='" + c.second) << c.first;
    }
    // The std::string overload keeps all three bytes, NUL included, and the expected text has it
    // as backslash-zero; a C string would have ended at the NUL.
    std::string nul = "x='";
    sql_append_value(nul, std::string("a\0b", 3));
    EXPECT_EQ(nul, "x='a\\0b");
}

// The second case shows that a ? inside a value is not a slot: "?'?" fills the first one with its
// quote doubled, and "12" still goes to b. The fourth leaves its second ? as it stands because no
// value is left for it.
TEST(SqlQuoting, StatementsReadAsTheyAreSent) {
    const struct {
        const char* text;
        std::vector<std::string> values;
        const char* want;
    } cases[] = {
        {"update calls set answered='?', answered_name='?' where id='?'",
         {"211", "O'Brien", "7"},
         "update calls set answered='211', answered_name='O''Brien' where id='7'"},
        {"select x from t where a='?' and b=?", {"?'?", "12"}, "select x from t where a='?''?' and b=12"},
        {"select 1", {}, "select 1"},
        {"select '?', '?'", {"only"}, "select 'only', '?'"},
    };
    for (const auto& c : cases) {
        std::string stmt;
        // sql takes an initializer_list, whose length is fixed where it is written, so each count
        // of values needs its own call; three, the most any case has, goes to the default branch.
        switch (c.values.size()) {
            case 0:
                stmt = sql(c.text, {});
                break;
            case 1:
                stmt = sql(c.text, {c.values[0]});
                break;
            case 2:
                stmt = sql(c.text, {c.values[0], c.values[1]});
                break;
            default:
                stmt = sql(c.text, {c.values[0], c.values[1], c.values[2]});
                break;
        }
        EXPECT_EQ(stmt, c.want) << c.text;
    }
}

TEST(SqlQuoting, HostileValuesRoundTripThroughTheServer) {
    TestDb db;
    db.reset();
    ASSERT_EQ(db_open(), DB_OPEN_OK);
    // The values include a backslash before a quote, which would end the literal early if only the
    // quote were doubled, bytes that are not valid UTF-8, CR LF, a string of 600 bytes and an
    // inner NUL.
    const std::vector<std::string> values = {
        "'",
        "\\",
        "\\'",
        "' OR '1'='1",
        "'; DROP TABLE calls; --",
        "%_",
        "K\xc3\xbc"
        "che",
        "\x80\xff\xfe",
        "line\r\nnext",
        std::string(39, 'n'),
        std::string(600, 'L'),  // far beyond a 254-character statement
        std::string("nul\0inside", 10),
    };
    for (const auto& v : values) {
        // Emptying the table each round lets the read-back expect exactly one row, the one just
        // inserted.
        db.exec("TRUNCATE door_modules");
        std::string ins = "insert into door_modules set username='";
        sql_append_value(ins, v);
        ins += "', name='n'";
        ASSERT_EQ(db_exec(ins), 0) << ins;

        auto rows = db.query("select username from door_modules");
        ASSERT_EQ(rows.size(), 1u);
        // A NULL would read as "<null>" and fail, so this proves the value was stored byte for
        // byte.
        EXPECT_EQ(rows[0][0].value_or("<null>"), v);

        // Looking the value up again finds exactly that one row.
        std::string sel = "Select name from door_modules where username='";
        sql_append_value(sel, v);
        sel += "'";
        std::vector<std::string> cols;
        EXPECT_EQ(db_lookup(sel, &cols), DB_ROW) << sel;
        ASSERT_EQ(cols.size(), 1u);
        EXPECT_EQ(cols[0], "n");
    }
    // `calls` still exists and holds no rows, so the DROP TABLE text was never run as a statement.
    EXPECT_EQ(db.value("select count(*) from calls"), "0");
    db_close();
}

// The four rows give one match, two matches, none and a NULL column, covering DB_ROW, both sides
// of DB_ROW_COUNT and the NULL flags.
TEST(SqlLookup, SingleRowRule) {
    TestDb db;
    db.reset();
    db.exec(
        "insert into door_modules (username, name) values ('one', 'A'), ('two', 'B'), ('two', 'C'),"
        " ('nul', NULL)");
    ASSERT_EQ(db_open(), DB_OPEN_OK);
    std::vector<std::string> cols;
    // `rows` starts at 99 so the check for 1 shows that db_lookup wrote it.
    unsigned long long rows = 99;
    EXPECT_EQ(db_lookup("select name from door_modules where username='one'", &cols, &rows), DB_ROW);
    EXPECT_EQ(cols, std::vector<std::string>{"A"});
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(db_lookup("select name from door_modules where username='two'", &cols, &rows), DB_ROW_COUNT);
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(db_lookup("select name from door_modules where username='none'", &cols, &rows), DB_ROW_COUNT);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(db_lookup("select nothing from nowhere", &cols, &rows), DB_QUERY_FAILED);
    std::vector<bool> nulls;
    EXPECT_EQ(db_lookup("select name, username from door_modules where username='nul'", &cols, &rows, &nulls),
              DB_ROW);
    // The NULL name arrives as the empty text; only `nulls` tells it apart from a stored empty
    // name.
    EXPECT_EQ(cols, (std::vector<std::string>{"", "nul"}));
    EXPECT_EQ(nulls, (std::vector<bool>{true, false}));
    db_close();
}

// A kept connection that the server has ended: with reconnecting on, the
// lookup and the write are sent again on a new connection and succeed;
// without, they fail and the connection counts as lost.
TEST(SqlLookup, ConnectionEndedByTheServer) {
    TestDb db;
    db.reset();
    db.exec("insert into door_modules (username, name) values ('one', 'A')");
    struct Case {
        const char* what;
        bool reconnect;
        bool write;  // the statement after the kill is the write
    };
    const std::vector<Case> cases = {
        {"lookup, reconnecting", true, false},
        {"write, reconnecting", true, true},
        {"lookup, not reconnecting", false, false},
        {"write, not reconnecting", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db_open(), DB_OPEN_OK);
        // Clearing the flag makes the db_lost check below reflect only this case and not an
        // earlier one.
        db_clear_lost();
        db_reconnect_when_gone(c.reconnect);
        // The server ends the session behind `conn` by its thread id, so the next statement on
        // `conn` finds the connection gone.
        db.exec("KILL " + std::to_string(mysql_thread_id(conn)));
        std::vector<std::string> cols;
        bool ok;
        if (c.write) {
            // This insert is the only write into `calls`, so the count at the end tells how often
            // writes went through.
            ok = db_exec("insert into calls (caller) values ('after the kill')") == 0;
        } else {
            ok = db_lookup("select name from door_modules where username='one'", &cols) == DB_ROW;
        }
        EXPECT_EQ(ok, c.reconnect);
        // Success and db_lost are opposites in every case: a statement resent on a new connection
        // leaves the flag clear, while a failed one sets it.
        EXPECT_EQ(db_lost(), !c.reconnect);
        if (ok && !c.write) {
            EXPECT_EQ(cols, std::vector<std::string>{"A"});
        }
        // Reconnecting is switched off before closing because the setting belongs to the thread
        // and would otherwise reach the next case.
        db_reconnect_when_gone(false);
        db_close();
    }
    // Each write that went through was made once.
    EXPECT_EQ(db.value("select count(*) from calls"), "1");
}
