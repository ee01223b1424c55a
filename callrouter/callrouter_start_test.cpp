// callrouter's start-up, dispatch and tear-down against the private
// database, driven by the fake Asterisk.
#include <gtest/gtest.h>

#include "agi_peer.h"
#include "testdb.h"

namespace {

AgiRunResult run_step(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    AgiRunOptions o;
    o.program = CALLROUTER_BIN;
    o.args = args;
    o.process_env = env;
    return run_agi(o);
}

}  // namespace

// A routing step that cannot reach the database ends with ERROR, so that a
// dialplan cannot act on the previous step's OK and ring the same phones
// again; "callanswered" sets nothing.
TEST(CallrouterStart, UnreachableDatabaseEndsRoutingStepsWithError) {
    for (const char* step : {"firstcall", "nextcall", "callanswered"}) {
        auto r = run_step({step, "1", "SIP/211-0000002a"}, {"MYSQL_UNIX_PORT=/nonexistent/vemo.sock"});
        EXPECT_TRUE(r.exited) << step;
        EXPECT_EQ(r.exit_status, 0);
        std::vector<std::pair<std::string, std::string>> want;
        if (std::string(step) != "callanswered") want = {{"VEMO_RESULT", "ERROR"}};
        EXPECT_EQ(r.sets, want) << step;
        EXPECT_TRUE(r.unknown.empty()) << step;
    }
}

TEST(CallrouterStart, RoutingStepsStartWithError) {
    TestDb db;
    db.reset();
    for (const char* step : {"firstcall", "nextcall"}) {
        auto r = run_step({step});
        EXPECT_EQ(r.exit_status, 0);
        ASSERT_FALSE(r.sets.empty()) << step;
        EXPECT_EQ(r.sets.front().first, "VEMO_RESULT");
        EXPECT_EQ(r.sets.front().second, "ERROR");
        EXPECT_EQ(r.last("VEMO_RESULT"), "ERROR") << step;
        EXPECT_TRUE(r.unknown.empty());
    }
}

TEST(CallrouterStart, OtherStepNamesDoNothing) {
    TestDb db;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"FirstCall"}, {"firstcall "}, {"bogus"}, {}}) {
        auto r = run_step(args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.commands.empty()) << testing::PrintToString(args);
    }
}
