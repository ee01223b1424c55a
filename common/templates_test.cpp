// Template fetch against the real server, placeholder substitution and the
// writing of destination files.
#include "templates.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "db.h"
#include "files.h"
#include "temp_dir.h"
#include "testdb.h"

namespace {

// One row of the table below: `what` names the row in a failure message, and `expected` is the
// text after a single replace call on `text`.
struct ReplaceCase {
    const char* what;
    std::string text;
    std::string placeholder;
    std::string value;
    std::string expected;
};

}  // namespace

TEST(Replace, SubstitutesEveryOccurrence) {
    // Worked row "split copy joined again": the text is "%NW_" + "%NW_WAN%" + "WAN%". Removing the
    // inner token joins its neighbours into a new "%NW_WAN%". The search starts again at the
    // beginning, finds that token and removes it too, so the result is "". In "value is itself",
    // the inserted value holds the placeholder, so the search resumes behind it and the text comes
    // out unchanged.
    const std::vector<ReplaceCase> cases = {
        {"twice", "a%NW_ADDRESS%b%NW_ADDRESS%c", "%NW_ADDRESS%", "10.0.0.2", "a10.0.0.2b10.0.0.2c"},
        {"empty value deletes", "a%NW_ADDRESS%b%NW_ADDRESS%c", "%NW_ADDRESS%", "", "abc"},
        {"longer value, adjacent", "%X%%X%%X%", "%X%", "value", "valuevaluevalue"},
        {"split copy joined again", "%NW_%NW_WAN%WAN%", "%NW_WAN%", "", ""},
        {"joined with the value", "%NW_WAN%WAN%", "%NW_WAN%", "%NW_", "%NW_"},
        {"lower case is no placeholder", "bind=%nw_address%", "%NW_ADDRESS%", "192.0.2.1",
         "bind=%nw_address%"},
        {"other placeholders stay", "%SA_USERNAME% %NW_ADDRESS%", "%NW_ADDRESS%", "x", "%SA_USERNAME% x"},
        {"absent", "no tokens here\r\n", "%NW_WAN%", "v", "no tokens here\r\n"},
        {"bytes kept", std::string("\0%A%\r\n\xff", 7), "%A%", "\r", std::string("\0\r\r\n\xff", 5)},
        {"value holds itself", "[%SA_PASSWORD%][%SA_PASSWORD%]", "%SA_PASSWORD%", "x%SA_PASSWORD%y",
         "[x%SA_PASSWORD%y][x%SA_PASSWORD%y]"},
        {"value is itself", "%NW_WAN%", "%NW_WAN%", "%NW_WAN%", "%NW_WAN%"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // Each row works on a copy, so the table stays as written.
        replace(text, c.placeholder, c.value);
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

// Substitution is one call per placeholder, in order. A value from an earlier call that holds a
// later placeholder is still replaced by that later call. It is never replaced by an earlier one,
// which has already finished.
TEST(Replace, LaterPlaceholderInAnEarlierValueIsSubstitutedByTheLaterCall) {
    std::string text = "%NW_WAN% %NW_ADDRESS%";
    replace(text, "%NW_WAN%", "externhost=%NW_ADDRESS%");
    replace(text, "%NW_ADDRESS%", "192.0.2.5");
    EXPECT_EQ(text, "externhost=192.0.2.5 192.0.2.5");

    text = "%NW_ADDRESS% %NW_WAN%";
    // Here %NW_ADDRESS% becomes %NW_WAN%, and the next call deletes it. "%NW_ADDRESS% %NW_WAN%"
    // thus ends as the single space " ".
    replace(text, "%NW_ADDRESS%", "%NW_WAN%");
    replace(text, "%NW_WAN%", "");
    EXPECT_EQ(text, " ");
}

TEST(Replace, ValueThatRebuildsTheTokenEnds) {
    // "%X%" -> "X%%X" forms a new "%X%" with the neighbouring text each time.
    std::string text = "%X%%X%";
    replace(text, "%X%", "X%%X");
    // Only the ending and a bounded size are checked, not the text; the bound of 1000 bytes is
    // loose on purpose.
    EXPECT_LT(text.size(), 1000u);
}

TEST(Replace, TokenReformedOverAndOverIsReplacedToTheEnd) {
    // Found by fuzzing: each replacement moves the \x91 one place to the
    // left, forming the next occurrence; about a hundred rounds, all of
    // which the rule asks for.
    std::string text = ",EEEEEE\x91\xff" + std::string(28, 'E') + "\x91\x91,,=\x91\x91";
    replace(text, "E\x91",
            "\x91"
            "E");
    // No occurrence may survive; the exact text below then shows that every round was carried out.
    EXPECT_EQ(text.find("E\x91"), std::string::npos);
    EXPECT_EQ(text,
              ",\x91"
              "EEEEEE\xff\x91\x91" +
                  std::string(28, 'E') + ",,=\x91\x91");
}

TEST(WriteTemplateFile, WritesBytesAndTruncates) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir / "sip.conf";
    // The old file (5001 bytes) is far longer than the new text, so a read showing only the new
    // text proves no tail of the old one is left.
    write_file(path, std::string(5000, 'o') + "\n");
    // The length 24 is given so that the NUL and the "tail" after it belong to the text; stopping
    // at the NUL would keep only 19 bytes.
    const std::string text("[general]\r\nbind=1\r\n\0tail", 24);
    EXPECT_EQ(write_template_file(path, text), 0);
    EXPECT_EQ(read_file(path), text);

    // An empty text is a valid result and gives an empty file, not an error.
    EXPECT_EQ(write_template_file(path, ""), 0);
    EXPECT_EQ(read_file(path), "");

    const std::string missing_dir = dir / "no/such/dir/file";
    // A missing parent directory fails with -1, and the stat check shows that nothing was made at
    // that path.
    EXPECT_EQ(write_template_file(missing_dir, "x"), -1);
    struct stat st;
    EXPECT_NE(stat(missing_dir.c_str(), &st), 0);
}

// The permission bits together with set-id and sticky bits. It returns 0 when stat fails, which no
// case expects, so a missing file fails the comparison.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WriteTemplateFile, ModeOfNewAndOldFiles) {
    struct Case {
        const char* what;
        bool old_exists;
        mode_t old_mode;
        FileKind kind;
        mode_t want;
    };
    const Case cases[] = {
        {"new file", false, 0, FILE_PLAIN, 0644},
        {"new file with secrets", false, 0, FILE_SECRET, 0640},
        {"old mode kept", true, 0600, FILE_PLAIN, 0600},
        {"old mode kept, also a wide one", true, 0664, FILE_PLAIN, 0664},
        {"secrets lose what others could do", true, 0644, FILE_SECRET, 0640},
        {"secrets: a narrower mode is kept", true, 0600, FILE_SECRET, 0600},
    };
    // A fresh folder for each row, so no file from an earlier row affects the next.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "f.conf";
        // The old file is made with the row's mode; a FILE_SECRET row then shows the mode narrowed
        // (0644 to 0640) or kept (0600).
        if (c.old_exists) write_file(path, "old", c.old_mode);
        EXPECT_EQ(write_template_file(path, "new", c.kind), 0) << c.what;
        EXPECT_EQ(read_file(path), "new") << c.what;
        // On failure, the mode actually found is printed in octal next to the row's name.
        EXPECT_EQ(mode_of(path), c.want) << c.what << ": " << std::oct << mode_of(path);
        // Nothing but the destination may remain in the folder, such as a temporary file.
        EXPECT_TRUE(dir.others({"f.conf"}).empty()) << c.what;
    }

    // The owner of the old file stays. Giving a file away needs root of
    // the machine; in a user namespace (the armhf run) that part is left out.
    TempDir dir;
    const std::string path = dir / "owned";
    write_file(path, "old", 0640);
    // When chown is refused, the owner check is skipped with a note instead of failing, and the
    // test ends here.
    if (chown(path.c_str(), 1234, 5678) != 0) {
        printf("[ owner not checked: chown: %s ]\n", strerror(errno));
        return;
    }
    EXPECT_EQ(write_template_file(path, "new"), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
}

// /etc/resolv.conf is often a link: the link stays, the file it names is
// replaced (or made, when it is not there yet).
TEST(WriteTemplateFile, SymbolicLinksStayLinks) {
    struct Case {
        const char* what;
        // `link_text` is stored in the link as given, so the relative rows are resolved against
        // the link's own folder.
        std::string link_text;  // relative to the folder unless absolute
        std::string target;     // the file that must get the text
        bool target_exists;
    };
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    const Case cases[] = {
        {"absolute link", dir / "run/a.conf", "run/a.conf", true},
        {"relative link", "run/b.conf", "run/b.conf", true},
        {"dangling link", "run/c.conf", "run/c.conf", false},
        {"link to a link", "chain2", "run/d.conf", true},
    };
    // chain2 points to run/d.conf, so the "link to a link" row follows two links before reaching
    // the file.
    ASSERT_EQ(symlink("run/d.conf", (dir / "chain2").c_str()), 0);
    for (const Case& c : cases) {
        const std::string link = dir / "link";
        // The same link name is reused by each row; on the first row there is nothing to remove,
        // and the failed unlink is ignored.
        unlink(link.c_str());
        // The dangling row leaves its target absent, so the write must create the file the link
        // names.
        if (c.target_exists) write_file(dir / c.target, "old", 0644);
        ASSERT_EQ(symlink(c.link_text.c_str(), link.c_str()), 0) << c.what;
        EXPECT_EQ(write_template_file(link, "nameserver 192.0.2.53\n"), 0) << c.what;
        struct stat st;
        // lstat, not stat, so the link itself is examined rather than the file it names.
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what;
        EXPECT_EQ(read_file(dir / c.target), "nameserver 192.0.2.53\n") << c.what;
    }
}

// Runs `body` in a child with a mount namespace of its own, so that it can
// mount small or read-only file systems; the child's exit status is the
// number of failed checks (a message for each on standard error).
int in_mount_namespace(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // A private recursive mount of / keeps the child's tmpfs mounts out of the parent's
        // namespace. Setup failure exits with 100, and a child killed by a signal is reported as
        // 200, so neither reads as zero failed checks.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            perror("mount namespace");
            _exit(100);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Whatever goes wrong, the old file stays whole and no temporary file is
// left behind.
TEST(WriteTemplateFile, FailureLeavesTheOldFile) {
    struct Case {
        const char* what;
        const char* mount_options;  // a tmpfs on the folder, or none
        bool remount_read_only;
    };
    const Case cases[] = {
        {"full file system", "size=8k", false},
        {"read-only file system", "size=1m", true},
    };
    // 64 KiB does not fit in the 8 KiB tmpfs, so the full-file-system row fails partway through
    // writing.
    const std::string big(64 * 1024, 'x');
    for (const Case& c : cases) {
        TempDir dir;
        int failed = in_mount_namespace([&] {
            int bad = 0;
            // The checks run in the forked child, so they are counted and printed here, and the
            // count travels back as the exit status instead of through test assertions.
            auto check = [&](bool ok, const char* what) {
                if (!ok) fprintf(stderr, "%s: %s\n", c.what, what), ++bad;
            };
            // A failed mount returns 100, so the parent's EXPECT_EQ fails rather than passing
            // silently.
            if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, c.mount_options) != 0) return 100;
            const std::string path = dir / "sip.conf";
            write_file(path, "old text", 0640);
            // The remount comes after the old file is written: the file exists, but nothing new
            // can be created beside it.
            if (c.remount_read_only &&
                mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return 100;
            check(write_template_file(path, big, FILE_SECRET) == -1, "reported success");
            check(read_file(path) == "old text", "old file changed");
            // 0640 is already narrower than FILE_SECRET asks for, so any change here would come
            // from a failed write touching the old file.
            check(mode_of(path) == 0640, "old mode changed");
            check(dir.others({"sip.conf"}).empty(), "temporary file left");
            return bad;
        });
        EXPECT_EQ(failed, 0) << c.what;
    }

    TempDir dir;
    ASSERT_EQ(mkdir((dir / "conf").c_str(), 0755), 0);
    // A directory as destination is refused, and the stat below shows it is still a directory
    // afterwards.
    EXPECT_EQ(write_template_file(dir / "conf", "x"), -1) << "a directory is no file";
    EXPECT_EQ(write_template_file("", "x"), -1);
    struct stat st;
    EXPECT_TRUE(stat((dir / "conf").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Two runs writing the same file at the same time: a reader only ever
// finds one whole text, because each run renames a complete file into
// place. The rename alone suffices; no lock is taken.
TEST(WriteTemplateFile, ConcurrentWritersLeaveOneWholeFile) {
    TempDir dir;
    const std::string path = dir / "sip.conf";
    // The texts have different lengths and bytes, so any mix or part of one matches neither a nor
    // b.
    const std::string a(200 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    ASSERT_EQ(write_template_file(path, a), 0);
    std::vector<pid_t> writers;
    for (const std::string* text : {&a, &b}) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 100; ++i) {
                // Each writer replaces the file 100 times; a failed write ends the child with
                // status 1.
                if (write_template_file(path, *text) != 0) _exit(1);
            }
            _exit(0);
        }
        writers.push_back(pid);
    }
    int torn = 0;
    int reads = 0;
    for (;;) {
        bool running = false;
        // waitpid with WNOHANG returns 0 while the child runs; once any writer is seen running,
        // the rest are not polled in that round.
        for (pid_t w : writers) running = running || waitpid(w, nullptr, WNOHANG) == 0;
        const std::string seen = read_file(path);
        ++reads;
        if (seen != a && seen != b) ++torn;
        // The read taken after both writers have ended is checked too, before leaving.
        if (!running) break;
    }
    for (pid_t w : writers) waitpid(w, nullptr, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    const std::string last = read_file(path);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_TRUE(dir.others({"sip.conf"}).empty());
}

TEST(FetchTemplate, SingleRowRule) {
    TestDb db;
    db.reset();
    ASSERT_EQ(db_open(), DB_OPEN_OK);
    // The rows cover a duplicated description, a NULL in each column and a quoted name. The server
    // reads the \r\n written in the literal as CR LF, as the expected text shows.
    db.exec(
        "insert into templates (description, template_data, filename_dest) values "
        "('sip_rtp.conf', '[general]\\r\\nrtpstart=10000\\r\\n', '/etc/asterisk/rtp.conf'),"
        "('account_phone', 'secret=%SA_PASSWORD%', ''),"
        "('account_twice', 'one', ''), ('account_twice', 'two', ''),"
        "('account_nulldata', NULL, ''),"
        "('sip_sip.conf', 'x', NULL),"
        "('account_it''s', 'quoted', '')");
    struct Case {
        const char* what;
        std::string statement;
        int result;
        long long rows;
        std::string data;
        std::string dest;
    };
    const std::vector<Case> cases = {
        {"file template",
         "select template_data,filename_dest from templates where description='sip_rtp.conf'", 0, 1,
         "[general]\r\nrtpstart=10000\r\n", "/etc/asterisk/rtp.conf"},
        {"account template", "select template_data from templates where description='account_phone'", 0, 1,
         "secret=%SA_PASSWORD%", ""},
        {"absent", "select template_data from templates where description='account_fax'", -1, 0, "", ""},
        {"duplicated", "select template_data from templates where description='account_twice'", -1, 2, "",
         ""},
        {"rejected", "select template_data from no_such_table where description='x'", -1, -1, "", ""},
        {"NULL text", "select template_data from templates where description='account_nulldata'", -1, 1, "",
         ""},
        {"NULL destination",
         "select template_data,filename_dest from templates where description='sip_sip.conf'", -1, 1, "", ""},
        {"escaped device type", "select template_data from templates where description='account_it''s'", 0, 1,
         "quoted", ""},
    };
    for (const auto& c : cases) {
        ConfigTemplate tpl;
        // rows starts at 99, so every row proves that fetch_template overwrote it, including with
        // -1 or 0.
        long long rows = 99;
        EXPECT_EQ(fetch_template(c.statement, tpl, &rows), c.result) << c.what;
        EXPECT_EQ(rows, c.rows) << c.what;
        // tpl is only compared on success; on failure its contents are not part of the rule.
        if (c.result == 0) {
            EXPECT_EQ(tpl.template_data, c.data) << c.what;
            EXPECT_EQ(tpl.filename_dest, c.dest) << c.what;
        }
    }
    // The result sets were all released: the connection still answers.
    ConfigTemplate tpl;
    // A row fetched after all the failing cases shows that no result set was left pending on the
    // connection.
    EXPECT_EQ(fetch_template("select template_data from templates where description='account_phone'", tpl),
              0);
    db_close();
}
