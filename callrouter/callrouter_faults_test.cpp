// callrouter when the database does not answer: a stopped server, a socket
// that never answers, a locked table (waited for until the read timeout, or
// given up by the server), no connection left. Each step must
// come back on its own (the client library's timeouts), end with ERROR and
// say why on standard error. The guard below only catches a hang; how
// long a step takes is printed, not asserted. With VEMO_TEST_FASTAGI=1 the
// steps go through callrouter's FastAGI server.
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "agi_peer.h"
#include "fastagi_server.h"
#include "files.h"
#include "temp_dir.h"
#include "testdb.h"

namespace {

// The private server's process, from scripts/testdb's folder.
pid_t server_pid() {
    const char* dir = getenv("VEMO_TESTDB_DIR");
    if (!dir) return 0;
    return static_cast<pid_t>(atol(read_file(std::string(dir) + "/mysqld.pid").c_str()));
}

// Runs `undo` when it goes out of scope, whatever the test did.
struct Undo {
    std::function<void()> undo;
    ~Undo() { undo(); }
};

struct Fault {
    const char* what;
    std::function<void(std::vector<std::string>* env)> make;  // sets the fault up
    std::function<void()> clear;                              // and takes it away
};

AgiRunResult firstcall(const std::vector<std::string>& env) {
    AgiRunOptions o;
    o.program = CALLROUTER_BIN;
    o.args = {"firstcall"};
    o.variables = {{"CALLERID(num)", "tuer1"}, {"EXTEN", "11"}, {"BLINDTRANSFER", ""}};
    o.process_env = env;
    o.capture_stderr = true;
    o.timeout_seconds = 60;  // a hang guard, far above the library's timeouts
    if (!getenv("VEMO_TEST_FASTAGI")) return run_agi(o);

    // Through a FastAGI server started once the fault is there, with the
    // fault's environment: it has no good connection kept from before.
    FastAgiServer server(CALLROUTER_BIN, env);
    if (!server.ok()) {
        ADD_FAILURE() << "no FastAGI server: " << server.err();
        return {};
    }
    o.fastagi = server.address();
    AgiRunResult r = run_agi(o);
    r.err = server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
    return r;
}

}  // namespace

TEST(CallrouterFaults, UnansweringDatabaseEndsTheStepWithError) {
    TestDb db;
    ASSERT_TRUE(db.ok());
    db.reset();
    db.exec_file(source_path("db/sample.sql"));

    TempDir dir;
    ASSERT_FALSE(dir.path.empty());

    // A unix socket that takes connections and never says a word.
    int mute = -1;
    Undo close_mute{[&] {
        if (mute >= 0) close(mute);
    }};
    // Connections held open to use up the server's limit.
    std::vector<MYSQL*> held;
    std::string max_connections = db.value("select @@global.max_connections");
    const std::string lock_wait_timeout = db.value("select @@global.lock_wait_timeout");
    Undo restore_lock_wait{[&] { db.exec("SET GLOBAL lock_wait_timeout = " + lock_wait_timeout); }};
    Undo release{[&] {
        for (MYSQL* m : held) mysql_close(m);
    }};
    // The second client that holds a table lock.
    MYSQL* locker = nullptr;
    Undo unlock{[&] {
        if (locker) mysql_close(locker);
    }};
    auto lock_apartments = [&] {
        locker = mysql_init(nullptr);
        ASSERT_NE(mysql_real_connect(locker, "localhost", "root", "mivrak", "vemo", 0, nullptr, 0), nullptr);
        ASSERT_EQ(mysql_query(locker, "LOCK TABLES apartments WRITE"), 0) << mysql_error(locker);
    };
    auto unlock_apartments = [&] {
        mysql_close(locker);
        locker = nullptr;
    };
    const pid_t server = server_pid();
    Undo resume{[&] {
        if (server > 0) kill(server, SIGCONT);
    }};

    const std::vector<Fault> faults = {
        {"server stopped (SIGSTOP)", [&](std::vector<std::string>*) { ASSERT_EQ(kill(server, SIGSTOP), 0); },
         [&] { kill(server, SIGCONT); }},
        {"socket that accepts and never answers",
         [&](std::vector<std::string>* env) {
             const std::string path = dir / "mute.sock";
             mute = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
             ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ASSERT_EQ(listen(mute, 8), 0);
             env->push_back("MYSQL_UNIX_PORT=" + path);
         },
         [&] {
             close(mute);
             mute = -1;
         }},
        {"table locked by another client", [&](std::vector<std::string>*) { lock_apartments(); },
         unlock_apartments},
        // The lookup gives up waiting for the lock and fails, the
        // connection stays: the call must not be logged without its flat.
        {"table locked, the wait given up",
         [&](std::vector<std::string>*) {
             db.exec("SET GLOBAL lock_wait_timeout = 1");
             lock_apartments();
         },
         [&] {
             unlock_apartments();
             db.exec("SET GLOBAL lock_wait_timeout = " + lock_wait_timeout);
         }},
        {"no connection left",
         [&](std::vector<std::string>*) {
             db.exec("SET GLOBAL max_connections = 10");
             // root may take one more than the limit; use that up too.
             for (int i = 0; i < 20; ++i) {
                 MYSQL* m = mysql_init(nullptr);
                 if (!mysql_real_connect(m, "localhost", "root", "mivrak", "vemo", 0, nullptr, 0)) {
                     mysql_close(m);
                     break;
                 }
                 held.push_back(m);
             }
         },
         [&] {
             for (MYSQL* m : held) mysql_close(m);
             held.clear();
             db.exec("SET GLOBAL max_connections = " + max_connections);
         }},
    };
    ASSERT_GT(server, 0) << "VEMO_TESTDB_DIR/mysqld.pid";

    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        std::vector<std::string> env;
        f.make(&env);
        AgiRunResult r = firstcall(env);
        f.clear();
        printf("[ %s: the step took %.1f s ]\n", f.what, r.wall_seconds);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.last("VEMO_RESULT"), "ERROR");
        for (const auto& s : r.sets) EXPECT_NE(s.first, "VEMO_DIALSTRING");
        EXPECT_NE(r.err.find("callrouter"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("database"), std::string::npos) << r.err;
    }
    // The server serves again and nothing was logged half way.
    EXPECT_EQ(db.value("select count(*) from calls"), "0");
}
