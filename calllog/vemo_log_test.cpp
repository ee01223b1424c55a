// vemo-log against a small fixed call log: order, filters, the three
// formats with awkward names, and its refusals.
#include <gtest/gtest.h>

#include "run_cmd.h"
#include "testdb.h"

namespace {

CmdResult vemo_log(std::vector<std::string> args) {
    // The binary's path goes first, as argv[0].
    args.insert(args.begin(), VEMO_LOG_BIN);
    return run_cmd(args);
}

// Ids 1 to 5 in this order; 2 and 3 at the same second, 5 the oldest call
// though logged last. Names with quotes, commas, a line break, UTF-8 and
// (row 5) a byte that is no UTF-8.
void load_log(TestDb& db) {
    // reset leaves `calls` empty, which the empty-log checks rely on, so each load starts from
    // just these five rows.
    db.reset();
    // 'Haus\\ntür' reaches the server as Haus\ntür and is stored with a real line break, which the
    // table later shows escaped.
    db.exec(
        "INSERT INTO calls (datetime, apartment_id, caller, caller_name, called, called_name, answered, "
        "answered_name) VALUES"
        " ('20261207090503', 1, 'tuer1', 'Haustür Lindenstraße 12', '11', 'Müller', '1101', 'Küche'),"
        " ('20261208100000', 4, 'garage', 'Garage \"Gate\", north', '22', 'O''Connor', '', ''),"
        " ('20261208100000', 5, 'loge', 'Concierge Loge', '31', 'Weiß', '3101', 'Diele'),"
        " ('20261209083000', 1, 'tuer1', 'Haus\\ntür', '11', 'Müller', '', ''),"
        " ('20261101120000', 0, '1101', X'4BFC6368', 'tuer1', 'Haustür', 'tuer1', 'Haustür')");
}

// The ids of the CSV rows of `out`, in order.
std::string csv_ids(const std::string& out) {
    std::string ids;
    // Only the first character after each record end is taken, which works because the ids are
    // single digits. A record ends at CRLF, so the bare LF inside a quoted name is passed over.
    // pos moves to the LF of each CRLF, and the loop stops once nothing follows it.
    size_t pos = out.find('\n');  // behind the header
    while (pos != std::string::npos && pos + 1 < out.size()) {
        ids += out[pos + 1];
        pos = out.find("\r\n", pos + 1);
        pos = pos == std::string::npos ? pos : pos + 1;
    }
    return ids;
}

}  // namespace

TEST(VemoLog, TableNewestFirstWithNamesAligned) {
    TestDb db;
    load_log(db);
    const CmdResult r = vemo_log({});
    EXPECT_EQ(r.status, 0) << r.err;
    // The from column is as wide as its longest cell, "tuer1 Haustür Lindenstraße 12", and the
    // other columns line up behind it.
    EXPECT_EQ(r.out,
              "time                 from                           to             answered by\n"
              "2026-12-09 08:30:00  tuer1 Haus\\ntür                11 Müller      not answered\n"
              "2026-12-08 10:00:00  loge Concierge Loge            31 Weiß        3101 Diele\n"
              "2026-12-08 10:00:00  garage Garage \"Gate\", north    22 O'Connor    not answered\n"
              "2026-12-07 09:05:03  tuer1 Haustür Lindenstraße 12  11 Müller      1101 Küche\n"
              "2026-11-01 12:00:00  1101 K\xFC"
              "ch                      tuer1 Haustür  tuer1 Haustür\n");

    db.reset();
    const CmdResult empty = vemo_log({});
    EXPECT_EQ(empty.status, 0);
    // With no rows, only the header sets the widths, so each column is as wide as its title.
    EXPECT_EQ(empty.out, "time  from  to  answered by\n(no calls)\n");
}

TEST(VemoLog, FiltersAndLimit) {
    TestDb db;
    load_log(db);
    // --flat compares the called number, so "tuer1" matches only row 5. "2026-12-08 10:00" keeps
    // both rows at 10:00:00 because the bound is inclusive, and one second later drops them. In
    // the last case the filters leave 4 and 2, and the limit keeps 4.
    const struct {
        std::vector<std::string> args;
        const char* ids;
    } cases[] = {
        {{}, "43215"},
        {{"--flat", "11"}, "41"},
        {{"--flat", "tuer1"}, "5"},
        {{"--flat", "99"}, ""},
        {{"--since", "2026-12-08"}, "432"},
        {{"--since", "2026-12-08 10:00"}, "432"},
        {{"--since", "2026-12-08T10:00:01"}, "4"},
        {{"--unanswered"}, "42"},
        {{"--unanswered", "--flat", "11"}, "4"},
        {{"--limit", "2"}, "43"},
        {{"--limit", "0"}, "43215"},
        {{"--since", "2026-12-01", "--limit", "1", "--unanswered"}, "4"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // CSV is asked for in every case because csv_ids reads the ids from it.
        args.push_back("--csv");
        SCOPED_TRACE(testing::PrintToString(args));
        const CmdResult r = vemo_log(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(csv_ids(r.out), c.ids) << r.out;
    }
}

TEST(VemoLog, CsvQuotesWhatNeedsIt) {
    TestDb db;
    load_log(db);
    // --limit 3 keeps the three newest calls: 4, 3 and 2.
    const CmdResult r = vemo_log({"--csv", "--limit", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // CRLF ends a record; the name's own LF stays inside its quotes.
    EXPECT_EQ(r.out,
              "id,time,caller,caller_name,called,called_name,answered,answered_name\r\n"
              "4,2026-12-09 08:30:00,tuer1,\"Haus\ntür\",11,Müller,,\r\n"
              "3,2026-12-08 10:00:00,loge,Concierge Loge,31,Weiß,3101,Diele\r\n"
              "2,2026-12-08 10:00:00,garage,\"Garage \"\"Gate\"\", north\",22,O'Connor,,\r\n");
}

TEST(VemoLog, JsonRoundTrips) {
    TestDb db;
    load_log(db);
    const CmdResult r = vemo_log({"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Python's json module parses the output. The ids must be numbers, the keys must keep their
    // order, escapes must read back as the stored text, and the byte that is no UTF-8 must come
    // back as the replacement character.
    const CmdResult py = run_python(
        "import json, sys\n"
        "calls = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "assert [c['id'] for c in calls] == [4, 3, 2, 1, 5], calls\n"
        "keys = ['id', 'time', 'caller', 'caller_name', 'called', 'called_name', 'answered', "
        "'answered_name']\n"
        "assert all(list(c) == keys for c in calls), calls\n"
        "assert calls[0]['caller_name'] == 'Haus\\ntür', calls[0]\n"
        "assert calls[2]['caller_name'] == 'Garage \"Gate\", north', calls[2]\n"
        "assert calls[2]['called_name'] == \"O'Connor\" and calls[2]['answered'] == '', calls[2]\n"
        "assert calls[3] == {'id': 1, 'time': '2026-12-07 09:05:03', 'caller': 'tuer1',\n"
        "    'caller_name': 'Haustür Lindenstraße 12', 'called': '11', 'called_name': 'Müller',\n"
        "    'answered': '1101', 'answered_name': 'Küche'}, calls[3]\n"
        "assert calls[4]['caller_name'] == 'K\\ufffdch', calls[4]\n",
        r.out);
    EXPECT_EQ(py.status, 0) << py.err << r.out;

    db.reset();
    // An empty log is an empty array on one line.
    EXPECT_EQ(vemo_log({"--json"}).out, "[]\n");
}

TEST(VemoLog, RefusesWhatItCannotRead) {
    TestDb db;
    load_log(db);
    // Each refusal exits 2 with its reason on standard error and nothing on standard output.
    // "2026-12-13 -1:05" has a form's length but a '-' where a digit belongs, "09:05:60" fails on
    // the seconds, and the socket case fails only at connecting, after its arguments were
    // accepted.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--since", "2026-02-30"}, "is no date"},
        {{"--since", "2026-12-13 -1:05"}, "is no date"},
        {{"--since", "2026-12-07 09:05:60"}, "is no date"},
        {{"--since", "yesterday"}, "is no date"},
        {{"--limit", "-1"}, "--limit takes a number"},
        {{"--limit", "ten"}, "--limit takes a number"},
        {{"--flat", ""}, "--flat takes the number"},
        {{"--flat"}, "--flat needs a value"},
        {{"--csv", "--json"}, "exclude each other"},
        {{"--verbose"}, "unknown argument"},
        {{"--socket", "/nonexistent/mysqld.sock"}, "vemo-log: cannot connect to the database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CmdResult r = vemo_log(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // Renaming the table lets the connection succeed but the select fail. The name is restored
    // before the checks, so the database is left as it was.
    db.exec("RENAME TABLE calls TO calls_old");
    const CmdResult gone = vemo_log({});
    db.exec("RENAME TABLE calls_old TO calls");
    EXPECT_EQ(gone.status, 2);
    EXPECT_NE(gone.err.find("vemo-log: cannot read the call log"), std::string::npos) << gone.err;
}
