// Call steps under load: the large building, 20 workers placing 200 mixed
// call steps at once while sipconfgen regenerates the configuration of all
// its 300,000 phones. Every firstcall of a known caller gets exactly one
// call-log row of its own, every callanswered completes its row, and no run
// fails or hangs. Then 20 calls at a time through the FastAGI server while
// the database server restarts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "agi_peer.h"
#include "fastagi_server.h"
#include "files.h"
#include "run_cmd.h"
#include "temp_dir.h"
#include "testdb.h"

namespace {

struct StepOutcome {
    std::string kind;
    bool ok = false;
    std::string calls_id;  // firstcall: the id it was given
    std::string answered;  // callanswered: the peer written
    std::string result;    // VEMO_RESULT
};

AgiRunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars = {}) {
    AgiRunOptions o;
    o.program = CALLROUTER_BIN;
    o.args = args;
    o.variables = vars;
    o.timeout_seconds = 60;
    return run_agi(o);
}

}  // namespace

TEST(Load, TwentyWorkersAndAGeneratorAtOnce) {
    TestDb db;
    db.reset();
    db.exec_file(source_path("db/large_building.sql"));
    TempDir dir("vemo-load");
    ASSERT_FALSE(dir.path.empty());
    db.exec(
        "INSERT INTO templates (description, template_data, filename_dest) VALUES"
        " ('sip_sip.conf', '[general]\\r\\n', " +
        db.quote(dir / "sip.conf") +
        "),"
        " ('sip_rtp.conf', '[general]\\r\\n', " +
        db.quote(dir / "rtp.conf") +
        "),"
        " ('account_phone', '[%SA_USERNAME%]\\r\\nsecret=%SA_PASSWORD%', ''),"
        " ('account_doormodule', '[%SA_USERNAME%]\\r\\nsecret=%SA_PASSWORD%', ''),"
        " ('account_pstngateway', '[%SA_USERNAME%]\\r\\nsecret=%SA_PASSWORD%', '')");
    const std::string calls_before = db.value("select max(id) from calls");

    CmdResult gen_result;
    std::thread generator([&] { gen_result = run_cmd({SIPCONFGEN_BIN}, {{}, 300}); });

    std::mutex lock;
    std::vector<StepOutcome> outcomes;
    std::vector<std::thread> workers;
    for (int w = 0; w < 20; ++w) {
        workers.emplace_back([&, w] {
            std::string last_id;
            for (int k = 0; k < 10; ++k) {
                const int flat = 1 + (w * 4999 + k * 977) % 100000;
                StepOutcome out;
                AgiRunResult r;
                switch (k % 3) {
                    case 0:
                        out.kind = "firstcall";
                        r = run({"firstcall"}, {{"CALLERID(num)", "dm" + std::to_string(2 + w)},
                                                {"EXTEN", std::to_string(100000 + flat)}});
                        out.calls_id = r.last("VEMO_CALLS_ID");
                        last_id = out.calls_id;
                        break;
                    case 1:
                        out.kind = "nextcall";
                        r = run({"nextcall"},
                                {{"VEMO_APARTMENT_ID", std::to_string(flat)}, {"VEMO_PRIORITY", "1"}});
                        break;
                    default: {
                        out.kind = "callanswered";
                        char peer[16];
                        snprintf(peer, sizeof peer, "3%06d2", flat);
                        out.answered = peer;
                        out.calls_id = last_id;
                        r = run({"callanswered", last_id, std::string("SIP/") + peer + "-0000002a"});
                    }
                }
                out.result = r.last("VEMO_RESULT");
                out.ok = r.exited && r.exit_status == 0 && !r.timed_out;
                std::lock_guard<std::mutex> g(lock);
                outcomes.push_back(out);
            }
        });
    }
    for (auto& t : workers) t.join();
    generator.join();

    EXPECT_TRUE(gen_result.status == 0 && !gen_result.timed_out) << gen_result.err;
    ASSERT_EQ(outcomes.size(), 200u);
    std::set<std::string> ids;
    int firstcalls = 0;
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.ok) << o.kind;
        if (o.kind == "firstcall") {
            ++firstcalls;
            EXPECT_EQ(o.result, "OK");
            EXPECT_TRUE(ids.insert(o.calls_id).second) << "calls id handed out twice: " << o.calls_id;
        } else if (o.kind == "nextcall") {
            EXPECT_EQ(o.result, "OK");
        } else {
            EXPECT_EQ(db.value("select answered from calls where id=" + db.quote(o.calls_id)), o.answered)
                << "call " << o.calls_id;
            EXPECT_EQ(db.value("select answered_name from calls where id=" + db.quote(o.calls_id)), "Flur");
        }
    }
    // Exactly one new row per firstcall, each the one its run was told.
    EXPECT_EQ(db.value("select count(*) from calls where id > " + calls_before), std::to_string(firstcalls));
    for (const auto& id : ids) {
        EXPECT_EQ(db.value("select count(*) from calls where id=" + db.quote(id)), "1");
    }
    // The generator saw every active phone.
    const std::string conf = read_file(dir / "sip.conf");
    size_t sections = 0;
    for (size_t p = conf.find("secret="); p != std::string::npos; p = conf.find("secret=", p + 1)) ++sections;
    EXPECT_EQ(std::to_string(sections),
              std::to_string(std::stoul(db.value("select count(*) from sip_accounts where active=1")) +
                             std::stoul(db.value("select count(*) from door_modules")) + 1));
}

// 20 callers at a time through one FastAGI server, and the database server
// restarts in the middle. A call either gets its call-log row, and the id
// it was told is that row's, or ends with ERROR, the dialplan's cue (the
// database was away longer than the connect timeout, or the restart cut a
// statement off); none hangs, no row is lost or given twice, the server
// serves on and every call after the restart is routed and logged.
TEST(Load, TwentyFastAgiCallsAcrossADatabaseRestart) {
    TestDb db;
    db.reset();
    db.exec(
        "INSERT INTO door_modules (username, name) VALUES ('door1', 'Haustuer');"
        "INSERT INTO apartments (id, name, caller_number) VALUES (7, 'Weber', '101');"
        "INSERT INTO sip_accounts (name, username, active, apartment_id) VALUES ('Kitchen', '211', '1', 7);"
        "INSERT INTO call_routings VALUES (7, 1, 'Kitchen', 20)");
    FastAgiServer server(CALLROUTER_BIN);
    ASSERT_TRUE(server.ok()) << server.err();

    auto place_calls = [&server](int per_worker, std::vector<StepOutcome>& outcomes, std::atomic<int>* done) {
        std::mutex lock;
        std::vector<std::thread> workers;
        for (int w = 0; w < 20; ++w) {
            workers.emplace_back([&, w] {
                for (int k = 0; k < per_worker; ++k) {
                    AgiRunOptions o;
                    o.program = CALLROUTER_BIN;
                    o.fastagi = server.address();
                    o.timeout_seconds = 60;
                    o.args = {"firstcall"};
                    o.variables = {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}};
                    AgiRunResult r = run_agi(o);
                    StepOutcome out;
                    out.kind = "firstcall";
                    out.ok = r.exited && !r.timed_out;
                    out.result = r.last("VEMO_RESULT");
                    out.calls_id = r.last("VEMO_CALLS_ID");
                    if (w == 0 && k == 0) out.answered = std::to_string(r.wall_seconds);
                    std::lock_guard<std::mutex> g(lock);
                    outcomes.push_back(out);
                    if (done) ++*done;
                }
            });
        }
        for (auto& t : workers) t.join();
    };

    std::vector<StepOutcome> during;
    std::atomic<int> done{0};
    CmdResult restart;
    std::thread restarter([&] {
        while (done < 100) usleep(1000);
        restart = run_cmd({source_path("scripts/testdb"), "restart"}, {{}, 60});
    });
    place_calls(15, during, &done);
    restarter.join();
    ASSERT_EQ(restart.status, 0) << restart.err;

    std::vector<StepOutcome> after;
    place_calls(1, after, nullptr);

    TestDb again;
    std::set<std::string> ids;
    int errors = 0;
    for (const auto* outcomes : {&during, &after}) {
        for (const auto& o : *outcomes) {
            EXPECT_TRUE(o.ok);
            EXPECT_TRUE(o.result == "OK" || o.result == "ERROR") << o.result;
            if (o.result == "ERROR") ++errors;
            if (o.calls_id == "<unset>") continue;
            EXPECT_TRUE(ids.insert(o.calls_id).second) << "calls id handed out twice: " << o.calls_id;
            EXPECT_EQ(again.value("select concat(caller, '|', called) from calls where id=" + o.calls_id),
                      "door1|101");
        }
    }
    for (const auto& o : after) EXPECT_EQ(o.result, "OK") << server.err();
    const size_t rows = std::stoul(again.value("select count(*) from calls"));
    printf("[ %zu calls across the restart, %d ended with ERROR; %zu rows ]\n", during.size() + after.size(),
           errors, rows);
    // Rows beyond the ids handed out can only be writes whose answer the
    // restart cut off (the row made, the call not told, so it ended with
    // ERROR): never more of them than such calls.
    EXPECT_GE(rows, ids.size());
    EXPECT_LE(rows - ids.size(), static_cast<size_t>(errors)) << server.err();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << server.err();
}
