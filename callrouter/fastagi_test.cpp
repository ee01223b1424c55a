// callrouter's FastAGI server as such: where it listens, what it does with
// clients that are not Asterisk, Asterisk's HANGUP line in the middle of a
// step, its database connection kept between calls and made anew when the
// server restarts, and how it stops. The steps themselves are checked in
// both modes by the call-path tests.
#include "fastagi.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "callpath_fixture.h"
#include "fastagi_server.h"
#include "run_cmd.h"

namespace {

using Sets = std::vector<std::string>;

// A TCP connection to the server, for clients that are not Asterisk.
int connect_to(const FastAgiServer& server) {
    const std::string& a = server.address();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(a.c_str() + a.rfind(':') + 1)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes`, closes the sending side and returns what came back until
// the server closed the connection (at most a few seconds).
std::string send_and_read(const FastAgiServer& server, const std::string& bytes) {
    const int fd = connect_to(server);
    if (fd < 0) return "<no connection>";
    if (write(fd, bytes.data(), bytes.size()) < 0) {
        close(fd);
        return "<not sent>";
    }
    shutdown(fd, SHUT_WR);  // nothing more comes from this client
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

AgiRunResult call(const FastAgiServer& server, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& vars,
                  std::function<std::string(const std::string&)> responder = nullptr) {
    AgiRunOptions o;
    o.program = CALLROUTER_BIN;
    o.fastagi = server.address();
    o.args = args;
    o.variables = vars;
    o.responder = std::move(responder);
    return run_agi(o);
}

// "NAME=value" of every SET VARIABLE the step sent, answered or not.
Sets sets_sent(const AgiRunResult& r) {
    Sets sets;
    for (const std::string& c : r.commands) {
        if (c.rfind("SET VARIABLE ", 0) != 0) continue;
        const size_t blank = c.find(' ', 13);
        std::string value = c.substr(blank + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        sets.push_back(c.substr(13, blank - 13) + "=" + value);
    }
    return sets;
}

// A firstcall of door1 to 101 as the first call of the log.
Sets weber_first_call() {
    Sets sets = {"VEMO_RESULT=ERROR", "VEMO_APARTMENT_ID=0", "VEMO_CALLS_ID=1"};
    sets.insert(sets.end(), kWeberPriorityOne.begin(), kWeberPriorityOne.end());
    return sets;
}

const Sets kWeberFirstCall = weber_first_call();

}  // namespace

TEST(FastAgiAddress, ReadsAddressAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    };
    const std::vector<Case> cases = {
        {"4573", true, "127.0.0.1", "4573"},
        {"0", true, "127.0.0.1", "0"},
        {"127.0.0.1:4573", true, "127.0.0.1", "4573"},
        {"0.0.0.0:4573", true, "0.0.0.0", "4573"},
        {"localhost:4573", true, "localhost", "4573"},
        {"[::1]:4573", true, "::1", "4573"},
        {"65535", true, "127.0.0.1", "65535"},
        {"", false, "", ""},
        {"65536", false, "", ""},
        {"45x3", false, "", ""},
        {"-1", false, "", ""},
        {"127.0.0.1:", false, "", ""},
        {":4573", false, "", ""},
        {"::1:4573", false, "", ""},
        {"[::1]4573", false, "", ""},
        {"[]:4573", false, "", ""},
        {"123456", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ListenAddress a;
        std::string error;
        EXPECT_EQ(parse_listen_address(c.text, a, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(FastAgiServer, BadAddressOrPortInUseEndsWithStatusTwo) {
    FastAgiServer first(CALLROUTER_BIN);
    ASSERT_TRUE(first.ok()) << first.err();
    for (const std::string& address : {std::string("70000"), std::string("[::1"), first.address()}) {
        SCOPED_TRACE(address);
        CmdResult r = run_cmd({CALLROUTER_BIN, "--fastagi", address}, {{}, 20});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("callrouter"), std::string::npos) << r.err;
    }
    CmdResult usage = run_cmd({CALLROUTER_BIN, "--fastagi"}, {{}, 20});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage"), std::string::npos) << usage.err;
}

// Clients that are not Asterisk, or that vanish half way, cost the server
// nothing: none of them is served a step, and the next real call is
// served as if they had never been there.
TEST(FastAgiServer, ClientsThatAreNotAsteriskNeverBringItDown) {
    TestDb db;
    load_building(db);
    FastAgiServer server(CALLROUTER_BIN);
    ASSERT_TRUE(server.ok()) << server.err();

    // A client that says nothing at all holds its connection meanwhile.
    const int silent = connect_to(server);
    ASSERT_GE(silent, 0);

    std::string endless_block;
    for (int i = 0; i < 2000; ++i) endless_block += "agi_x" + std::to_string(i) + ": y\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::string reply;  // how what the server writes back begins ("": nothing)
    };
    const std::vector<Case> cases = {
        {"connects and closes", "", ""},
        {"binary without a line end", std::string("\0\xff\x01garbage", 10), ""},
        {"a block for another script",
         "agi_network: yes\nagi_network_script: other\nagi_request: agi://x/other,firstcall\nagi_arg_1: "
         "firstcall\n\n",
         ""},
        {"a block without a script", "agi_network: yes\nagi_arg_1: firstcall\n\n", ""},
        {"an environment block without end", endless_block, ""},
        // A step whose caller is gone right after the block: no reply
        // comes, the step ends as a process's does on a closed channel.
        {"gone after the block", "agi_network: yes\nagi_network_script: callrouter\nagi_arg_1: firstcall\n\n",
         "SET VARIABLE VEMO_RESULT \"ERROR\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = send_and_read(server, c.bytes);
        if (c.reply.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(got.substr(0, c.reply.size()), c.reply);
        }
    }
    EXPECT_NE(server.err().find("names no script callrouter"), std::string::npos) << server.err();

    AgiRunResult r = call(server, {"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}});
    EXPECT_TRUE(server.running());
    EXPECT_EQ(r.set_list(), kWeberFirstCall);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM calls"), "1");

    // The silent client is no Asterisk: its place is taken back after a
    // few seconds (a guard of 30 s against a server that never does).
    pollfd p{silent, POLLIN, 0};
    char byte;
    EXPECT_EQ(poll(&p, 1, 30000), 1);
    EXPECT_EQ(read(silent, &byte, 1), 0);
    close(silent);

    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.err().find("FastAGI server stopped"), std::string::npos) << server.err();
}

// Over the network Asterisk writes "HANGUP" when the caller hangs up and
// answers the following commands all the same: the step reads the reply
// behind the notice and ends as it would have, as a process does after
// SIGHUP.
TEST(FastAgiServer, HangupLineInTheMiddleOfAStep) {
    TestDb db;
    load_building(db);
    FastAgiServer server(CALLROUTER_BIN);
    ASSERT_TRUE(server.ok()) << server.err();
    for (const char* before :
         {"GET VARIABLE EXTEN", "SET VARIABLE VEMO_CALLS_ID", "SET VARIABLE VEMO_RESULT \"OK\""}) {
        SCOPED_TRACE(before);
        db.exec("DELETE FROM calls; ALTER TABLE calls AUTO_INCREMENT=1");
        const std::string at = before;
        AgiRunResult r = call(server, {"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}},
                              [at](const std::string& line) {
                                  if (line.rfind(at, 0) != 0) return std::string();
                                  if (line.rfind("GET VARIABLE EXTEN", 0) == 0)
                                      return std::string("HANGUP\n200 result=1 (101)\n");
                                  return std::string("HANGUP\n200 result=1\n");
                              });
        EXPECT_EQ(sets_sent(r), kWeberFirstCall);
        EXPECT_EQ(call_row(db, "1"), "door1|Haust\xc3\xbcr|101|Weber|7||");
    }
}

// Calls share the connections the server keeps: they open none of their
// own. When the database server restarts, those connections are gone; the
// next call finds that out before it uses one and connects anew.
TEST(FastAgiServer, KeepsItsConnectionAndReconnectsAfterARestart) {
    TestDb db;
    load_building(db);
    FastAgiServer server(CALLROUTER_BIN);
    ASSERT_TRUE(server.ok()) << server.err();

    auto connections = [&db] {
        return db.value(
            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
            "WHERE VARIABLE_NAME='CONNECTIONS'");
    };
    call(server, {"nextcall"}, {{"VEMO_APARTMENT_ID", "7"}, {"VEMO_PRIORITY", "0"}});
    const std::string before = connections();
    for (int i = 0; i < 5; ++i) {
        AgiRunResult r = call(server, {"nextcall"}, {{"VEMO_APARTMENT_ID", "7"}, {"VEMO_PRIORITY", "0"}});
        EXPECT_EQ(r.last("VEMO_RESULT"), "OK");
    }
    EXPECT_EQ(connections(), before);

    CmdResult restart = run_cmd({source_path("scripts/testdb"), "restart"}, {{}, 60});
    ASSERT_EQ(restart.status, 0) << restart.err;
    TestDb again;
    AgiRunResult r = call(server, {"firstcall"}, {{"CALLERID(num)", "door1"}, {"EXTEN", "101"}});
    EXPECT_EQ(r.set_list(), kWeberFirstCall);
    EXPECT_EQ(call_row(again, "1"), "door1|Haust\xc3\xbcr|101|Weber|7||");
    EXPECT_TRUE(server.running());
}
