// The sipconfgen program end to end: real database, real files in a
// temporary folder, and a private mount namespace whose /usr/sbin holds a
// stand-in `asterisk` that records each console command and what the
// generated files held at that moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "files.h"
#include "run_cmd.h"
#include "temp_dir.h"
#include "testdb.h"

namespace {

// Each call of this script raises the counter in $VEMO_STANDIN_DIR/count, appends its arguments as
// one "arg|arg|" line to commands, copies sip.conf and rtp.conf from that folder (when present) to
// at<n>.sip.conf and at<n>.rtp.conf, and prints "console: " with its second argument. For example,
// the first call "asterisk -rx reload" writes count 1, the line "-rx|reload|", the copies at1.*,
// and prints "console: reload". The copies show what the generated files held when each console
// command ran.
const char* const kStandIn =
    "#!/bin/sh\n"
    "d=\"$VEMO_STANDIN_DIR\"\n"
    "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
    "echo $n > \"$d/count\"\n"
    "printf '%s|' \"$@\" >> \"$d/commands\"\n"
    "echo >> \"$d/commands\"\n"
    "for f in sip.conf rtp.conf; do\n"
    "  if [ -f \"$d/$f\" ]; then cp \"$d/$f\" \"$d/at$n.$f\"; fi\n"
    "done\n"
    "echo \"console: $2\"\n";

// Both files are set to this text before a run, so a file that still equals it afterwards was not
// written at all.
const char* const kOld =
    "old content that is longer than any file generated here, old content, old content\n";
// The two lines the script records for sipconfgen's two system() calls, in the order they must
// appear.
const char* const kCommands[] = {"-rx|reload|", "-rx|core reload|"};

// getline drops the final newline, so "a|\nb|\n" gives two lines and an empty commands file gives
// an empty vector; an empty result therefore means no console command ran.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

struct RunResult {
    std::string out;                    // standard output, in order
    std::string err;                    // standard error
    std::vector<std::string> commands;  // console commands, "arg|arg|"
    // Set when run_cmd's 60-second limit ended the run; the other fields are then incomplete.
    bool timed_out = false;
    // Stays -1 unless run_cmd reports a status.
    int exit_status = -1;
};

// Runs sipconfgen inside a private mount namespace with the stand-in as
// /usr/sbin/asterisk; `env` adds to the inherited environment. `before`
// and `after` are shell commands run in that namespace around it (to mount
// a small file system, and to copy out what it holds).
RunResult run_sipconfgen(const TempDir& dir, const std::vector<std::string>& env = {},
                         const std::string& before = ":", const std::string& after = ":") {
    // Rewritten on every run and made executable, so the copy placed at /usr/sbin/asterisk can be
    // run.
    write_file(dir / "asterisk", kStandIn, 0755);
    // Removing the counter restarts the numbering at 1, so at1.* always belongs to this run's
    // first console command.
    unlink((dir / "count").c_str());
    write_file(dir / "commands", "");

    // The script finds its folder through this variable; entries of `env` come later in the list.
    std::vector<std::string> run_env = {"VEMO_STANDIN_DIR=" + dir.path};
    run_env.insert(run_env.end(), env.begin(), env.end());
    // sh -c passes the next two arguments as $0 (the script) and $1 (the sipconfgen binary). The
    // tmpfs over /usr/sbin hides the real programs only inside this namespace. The && chain means
    // sipconfgen never runs when the mount, the copy or `before` fails; `after` runs whatever
    // sipconfgen returned, and "exit $rc" keeps sipconfgen's own status rather than that of
    // `after`.
    const std::string script = "mount -t tmpfs tmpfs /usr/sbin && cp \"$0\" /usr/sbin/asterisk && " + before +
                               " && { \"$1\"; rc=$?; " + after + "; exit $rc; }";
    // With private propagation the tmpfs mounts made by the script stay inside this namespace and
    // disappear with it, leaving the host's /usr/sbin untouched.
    const CmdResult c = run_cmd({"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                 dir / "asterisk", SIPCONFGEN_BIN},
                                {run_env, 60});
    RunResult r;
    r.out = c.out;
    r.err = c.err;
    r.timed_out = c.timed_out;
    r.exit_status = c.status;
    // The commands file is read only after the run, so it holds every console command that run
    // issued.
    r.commands = lines_of(read_file(dir / "commands"));
    return r;
}

// Reproduces, in order, the seven lines sipconfgen prints after reading the settings row, each
// ended by "\n".
std::string settings_lines(const std::string& address, const std::string& mask, const std::string& gateway,
                           const std::string& dns, const std::string& dns2, const std::string& wan,
                           const std::string& network) {
    return "address    : " + address + "\nsubnetmask : " + mask + "\ngateway    : " + gateway +
           "\ndnsserver  : " + dns + "\ndnsserver2 : " + dns2 + "\nwanaddress : " + wan +
           "\nnetwork    : " + network + "\n";
}

// sipconfgen's own "asterisk reload" line, then the script's two console lines; the test sees them
// in this order only because sipconfgen flushes standard output before each system() call.
const std::string kReloadOut = "asterisk reload\nconsole: reload\nconsole: core reload\n";
// What the three sections add when no account row is written: each header followed by its own
// blank line.
const std::string kHeaders = "; Door Modules\r\n\r\n; PSTN Line\r\n\r\n; SIP Accounts\r\n\r\n";

// Each test starts from an emptied database and a fresh temporary folder in which sip.conf and
// rtp.conf both hold kOld.
class Sipconfgen : public ::testing::Test {
protected:
    void SetUp() override {
        // unshare --mount and mount need root; without it the tests are skipped rather than
        // failed.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        ASSERT_FALSE(dir.path.empty());
        db.reset();
        write_file(dir / "sip.conf", kOld);
        write_file(dir / "rtp.conf", kOld);
    }

    // Every value goes through db.quote, so quotes, line breaks and NUL bytes reach the table as
    // given; an empty `dest` stores the empty string, not NULL.
    void add_template(const std::string& description, const std::string& data, const std::string& dest = "") {
        db.exec("insert into templates (description, template_data, filename_dest) values (" +
                db.quote(description) + "," + db.quote(data) + "," + db.quote(dest) + ")");
    }
    // Points both file templates at the test folder, where the tests read the results back.
    void add_file_templates(const std::string& sip, const std::string& rtp) {
        add_template("sip_sip.conf", sip, dir / "sip.conf");
        add_template("sip_rtp.conf", rtp, dir / "rtp.conf");
    }
    // `values` is the raw text of one or more value tuples, so a case can put NULL into any
    // column.
    void add_settings(const std::string& values) {
        db.exec(
            "insert into network_settings (lan_index,dhcp,address,subnetmask,gateway,dnsserver,dnsserver2,"
            "wanaddress) values " +
            values);
    }
    void add_standard_settings() {
        add_settings(
            "(1,'0','192.0.2.20','255.255.255.0','192.0.2.1','192.0.2.53','198.51.100.53','203.0.113.7')");
    }
    std::string standard_settings_out() {
        return settings_lines("192.0.2.20", "255.255.255.0", "192.0.2.1", "192.0.2.53", "198.51.100.53",
                              "203.0.113.7", "192.0.2.0");
    }

    TestDb db;
    TempDir dir;
};

// One run covers all three lists: sorting by user name, filtering by active, unknown and duplicate
// device types, and the reload coming only after both files are complete.
TEST_F(Sipconfgen, FullRunWritesAccountsInOrderAndReloadsAfterwards) {
    add_standard_settings();
    // %SA_USERNAME% and the lower-case %nw_address% in the general part stay as they are: only the
    // five %NW_...% placeholders are replaced there, and case matters.
    add_file_templates(
        "[general]\r\n%NW_WAN%\r\nlocalnet=%NW_NETWORK%/%NW_SUBNETMASK%\r\nudpbindaddr=%NW_ADDRESS%"
        "\r\n; %SA_USERNAME% %nw_address%",
        "[general]\r\nrtpstart=10000\r\nrtpend=20000\r\n; %NW_ADDRESS% stays");
    // The %NW_ADDRESS% inside an account template stays as written, because account texts only get
    // %SA_USERNAME% and %SA_PASSWORD% replaced.
    add_template("account_doormodule",
                 "[%SA_USERNAME%]\r\ncontext=doormodules\r\nsecret=%SA_PASSWORD%\r\n; %NW_ADDRESS%");
    add_template("account_phone", "[%SA_USERNAME%]\r\nsecret=%SA_PASSWORD%");
    add_template("account_pstngateway", "[%SA_USERNAME%]\r\ncontext=pstn\r\nsecret=%SA_PASSWORD%");
    // Two rows for one description make the lookup count 2, which is not exactly one, so door4
    // prints "templates: 2" and gets no section.
    add_template("account_twin", "one");
    add_template("account_twin", "two");
    // Inserted out of order; the list statement sorts by user name, so door1, door2, door3, door4
    // are visited in that order. door3's type has no template, so it prints "templates: 0".
    db.exec(
        "insert into door_modules (username,name,authname,password,device_type) values "
        "('door2','Eingang Nord','a2','pw-d2','doormodule'),"
        "('door4','Hof','a4','pw-d4','twin'),"
        "('door1','Haupteingang','a1','pw-d1','doormodule'),"
        "('door3','Garage','a3','pw-d3','nosuchtype')");
    // Only active='1' is taken: pstn1 ('0') and pstn0 ('2') are left out, so only pstn2 appears.
    db.exec(
        "insert into pstn_line (username,active,authname,password,device_type) values "
        "('pstn2','1','g2','pw-g2','pstngateway'),"
        "('pstn1','0','g1','pw-g1','pstngateway'),"
        "('pstn0','2','g0','pw-g0','pstngateway')");
    // Sorted as strings by user name this gives 105, 150, 151, 211; 300 is inactive and 150's type
    // "fax" has no template. The SIP list prints no "templates:" lines, so these rows leave no
    // trace on standard output.
    db.exec(
        "insert into sip_accounts (name,username,active,apartment_id,authname,password,device_type) values "
        "('Flur','211','1',1,'211','pw-211','phone'),"
        "('Kueche','105','1',2,'105','pw-105','phone'),"
        "('Alt','300','0',2,'300','pw-300','phone'),"
        "('Fax','150','1',3,'150','pw-150','fax'),"
        "('Bad','151','1',3,'151','pw-151','phone')");
    // The general log goes to a table and is emptied first, so only the statements of the
    // following run are counted.
    db.exec(
        "SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=0; TRUNCATE mysql.general_log;"
        "SET GLOBAL general_log=1");

    RunResult r = run_sipconfgen(dir);
    db.exec("SET GLOBAL general_log=0");
    // Each device type's template was asked for once, however many
    // accounts share it.
    const auto asked = db.query(
        "SELECT CONVERT(argument USING binary), COUNT(*) FROM mysql.general_log WHERE command_type='Query' "
        "AND "
        "argument LIKE 'select template_data from templates where description=''account\\_%' GROUP BY 1 "
        "ORDER BY 1");
    // One entry per distinct statement text, as "<statement> x<count>".
    std::vector<std::string> types;
    for (const auto& row : asked) {
        types.push_back(row[0].value_or("") + " x" + row[1].value_or(""));
    }
    // Six types, each asked for exactly once, including the three whose lookup gave no usable
    // template (fax, nosuchtype, twin): the per-run cache keeps failed lookups as well as found
    // ones.
    const std::string q = "select template_data from templates where description='account_";
    EXPECT_EQ(types, (std::vector<std::string>{q + "doormodule' x1", q + "fax' x1", q + "nosuchtype' x1",
                                               q + "phone' x1", q + "pstngateway' x1", q + "twin' x1"}));
    // Emptied again so that later runs do not count these statements.
    db.exec("TRUNCATE mysql.general_log");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    // The four door lines belong to door1 (1), door2 (1), door3 (0) and door4 (2) in user-name
    // order; the PSTN list prints only pstn2's line.
    EXPECT_EQ(r.out, standard_settings_out() +
                         "create sip.conf\n"
                         "get door_modules\ntemplates: 1\ntemplates: 1\ntemplates: 0\ntemplates: 2\n"
                         "get pstn_line\ntemplates: 1\n"
                         "create rtp.conf\n" +
                         kReloadOut);

    // The general part, then the kSeparator blank line, then each header and each account text
    // followed by "\r\n\r\n".
    const std::string sip =
        "[general]\r\nexternaddr=203.0.113.7\r\nlocalnet=192.0.2.0/255.255.255.0\r\nudpbindaddr=192.0.2.20"
        "\r\n; %SA_USERNAME% %nw_address%\r\n\r\n"
        "; Door Modules\r\n\r\n"
        "[door1]\r\ncontext=doormodules\r\nsecret=pw-d1\r\n; %NW_ADDRESS%\r\n\r\n"
        "[door2]\r\ncontext=doormodules\r\nsecret=pw-d2\r\n; %NW_ADDRESS%\r\n\r\n"
        "; PSTN Line\r\n\r\n"
        "[pstn2]\r\ncontext=pstn\r\nsecret=pw-g2\r\n\r\n"
        "; SIP Accounts\r\n\r\n"
        "[105]\r\nsecret=pw-105\r\n\r\n"
        "[151]\r\nsecret=pw-151\r\n\r\n"
        "[211]\r\nsecret=pw-211\r\n\r\n";
    const std::string rtp = "[general]\r\nrtpstart=10000\r\nrtpend=20000\r\n; %NW_ADDRESS% stays";
    EXPECT_EQ(read_file(dir / "sip.conf"), sip);
    EXPECT_EQ(read_file(dir / "rtp.conf"), rtp);

    // The at1.* copies were taken when the first console command ran, so equality with the final
    // files shows that both were complete before any reload.
    ASSERT_EQ(r.commands, (std::vector<std::string>{kCommands[0], kCommands[1]}));
    // Both files were complete before the first console command ran.
    EXPECT_EQ(read_file(dir / "at1.sip.conf"), sip);
    EXPECT_EQ(read_file(dir / "at1.rtp.conf"), rtp);
}

TEST_F(Sipconfgen, NetworkSettingsFillTheGeneralSection) {
    struct Case {
        const char* what;
        std::string row;
        std::string settings_out;
        std::string head;  // the substituted template
    };
    const std::vector<Case> cases = {
        {"dotted-quad WAN",
         "(1,'0','192.168.1.20','255.255.255.0','192.168.1.1','192.168.1.1','','203.0.113.7')",
         settings_lines("192.168.1.20", "255.255.255.0", "192.168.1.1", "192.168.1.1", "", "203.0.113.7",
                        "192.168.1.0"),
         "wan=externaddr=203.0.113.7 net=192.168.1.0/255.255.255.0 bind=192.168.1.20 addr=203.0.113.7"},
        {"host name WAN, /16", "(1,'1','192.168.1.20','255.255.0.0','g','d1','d2','sip.example.org')",
         settings_lines("192.168.1.20", "255.255.0.0", "g", "d1", "d2", "sip.example.org", "192.168.0.0"),
         "wan=externhost=sip.example.org net=192.168.0.0/255.255.0.0 bind=192.168.1.20 addr=sip.example.org"},
        {"WAN with a port is a host name", "(1,'0','192.0.2.20','255.255.255.0','','','','203.0.113.7:5060')",
         settings_lines("192.0.2.20", "255.255.255.0", "", "", "", "203.0.113.7:5060", "192.0.2.0"),
         "wan=externhost=203.0.113.7:5060 net=192.0.2.0/255.255.255.0 bind=192.0.2.20 addr=203.0.113.7:5060"},
        {"NULL WAN", "(1,'0','198.51.100.77','255.255.255.192','','','',NULL)",
         settings_lines("198.51.100.77", "255.255.255.192", "", "", "", "", "198.51.100.64"),
         "wan= net=198.51.100.64/255.255.255.192 bind=198.51.100.77 addr="},
        {"empty WAN", "(1,'0','192.0.2.20','255.255.255.0','','','','')",
         settings_lines("192.0.2.20", "255.255.255.0", "", "", "", "", "192.0.2.0"),
         "wan= net=192.0.2.0/255.255.255.0 bind=192.0.2.20 addr="},
        {"empty address", "(1,'1','','255.255.255.0','','','',NULL)",
         settings_lines("", "255.255.255.0", "", "", "", "", "0.0.0.0"),
         "wan= net=0.0.0.0/255.255.255.0 bind= addr="},
        {"netmask with a trailing space", "(1,'0','192.0.2.20','255.255.255.0 ','','','',NULL)",
         settings_lines("192.0.2.20", "255.255.255.0 ", "", "", "", "", "0.0.0.0"),
         "wan= net=0.0.0.0/255.255.255.0  bind=192.0.2.20 addr="},
        {"NULL in every column", "(1,NULL,NULL,NULL,NULL,NULL,NULL,NULL)",
         settings_lines("", "", "", "", "", "", "0.0.0.0"), "wan= net=0.0.0.0/ bind= addr="},
        {"WAN holding its own placeholder and a later one",
         "(1,'0','192.0.2.20','255.255.255.0','','','','%NW_WAN%.%NW_ADDRESS%')",
         settings_lines("192.0.2.20", "255.255.255.0", "", "", "", "%NW_WAN%.%NW_ADDRESS%", "192.0.2.0"),
         "wan=externhost=%NW_WAN%.192.0.2.20 net=192.0.2.0/255.255.255.0 bind=192.0.2.20 "
         "addr=%NW_WAN%.%NW_ADDRESS%"},
    };
    // No RTP template exists in these cases, so rtp.conf is not written, but the reload still
    // runs: a missing template is not treated as a failed write.
    for (const auto& c : cases) {
        db.reset();
        add_settings(c.row);
        add_template("sip_sip.conf",
                     "wan=%NW_WAN% net=%NW_NETWORK%/%NW_SUBNETMASK% bind=%NW_ADDRESS% addr=%NW_WANADDRESS%",
                     dir / "sip.conf");
        RunResult r = run_sipconfgen(dir);
        ASSERT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_status, 0) << c.what;
        EXPECT_EQ(r.out, c.settings_out +
                             "create sip.conf\nget door_modules\nget pstn_line\ncreate rtp.conf\n" +
                             kReloadOut)
            << c.what;
        // With no account rows the SIP file is the substituted head, one separator and the three
        // bare headers.
        EXPECT_EQ(read_file(dir / "sip.conf"), c.head + "\r\n\r\n" + kHeaders) << c.what;
    }
}

// A file that cannot be written stays as it was, says so on standard error
// and keeps Asterisk from reloading; the other file is still written.
TEST_F(Sipconfgen, FailedWriteSkipsTheReload) {
    struct Case {
        const char* what;
        std::string sip_dest;
        std::string rtp_dest;
        std::string err;  // what standard error names
    };
    // The third case makes the RTP destination the test folder itself, so the write fails on a
    // folder instead of a missing path.
    const std::vector<Case> cases = {
        {"SIP file in a missing folder", dir / "gone/sip.conf", dir / "rtp.conf", dir / "gone/sip.conf"},
        {"RTP file in a missing folder", dir / "sip.conf", dir / "gone/rtp.conf", dir / "gone/rtp.conf"},
        {"RTP file is a folder", dir / "sip.conf", dir.path, dir.path},
    };
    for (const auto& c : cases) {
        db.reset();
        add_standard_settings();
        add_template("sip_sip.conf", "[general]", c.sip_dest);
        add_template("sip_rtp.conf", "[general]", c.rtp_dest);
        write_file(dir / "sip.conf", kOld);
        write_file(dir / "rtp.conf", kOld);
        RunResult r = run_sipconfgen(dir);
        ASSERT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_status, 0) << c.what;
        EXPECT_EQ(r.out, standard_settings_out() +
                             "create sip.conf\nget door_modules\nget pstn_line\ncreate rtp.conf\n")
            << c.what;
        EXPECT_TRUE(r.commands.empty()) << c.what;
        // Standard error names the failing path followed by ": " and the reason.
        EXPECT_NE(r.err.find(c.err + ": "), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("Asterisk is not reloaded"), std::string::npos) << c.what << ": " << r.err;
        // The file whose write did not fail is still written with its new text; only the reload is
        // withheld.
        const bool sip_ok = c.sip_dest == dir / "sip.conf";
        EXPECT_EQ(read_file(dir / "sip.conf"), sip_ok ? "[general]\r\n\r\n" + kHeaders : kOld) << c.what;
        EXPECT_EQ(read_file(dir / "rtp.conf"), c.rtp_dest == dir / "rtp.conf" ? "[general]" : kOld) << c.what;
    }

    // A full file system (8 KiB, a hundred phones): the SIP file does not
    // fit; the old one stays whole and no temporary file is left.
    db.reset();
    // The hundred accounts make a SIP text that does not fit the 8 KiB tmpfs, which already holds
    // the two "old" files.
    add_standard_settings();
    add_template("sip_sip.conf", "[general]", dir / "full/sip.conf");
    add_template("sip_rtp.conf", "[general]", dir / "full/rtp.conf");
    add_template("account_phone", "[%SA_USERNAME%]\r\ntype=friend\r\nsecret=%SA_PASSWORD%\r\nhost=dynamic");
    std::string phones;
    for (int i = 0; i < 100; ++i) {
        phones += std::string(i ? "," : "") + "('p','" + std::to_string(1000 + i) + "','1',1,'x','secret-" +
                  std::to_string(i) + "','phone')";
    }
    db.exec(
        "insert into sip_accounts (name,username,active,apartment_id,authname,password,device_type) values " +
        phones);
    mkdir((dir / "full").c_str(), 0755);
    const std::string full = dir / "full";
    // The small tmpfs exists only inside the namespace, so `before` creates the old files in it
    // and `after` copies out the SIP file and a listing before the namespace goes away.
    RunResult f = run_sipconfgen(dir, {},
                                 "mount -t tmpfs -o size=8k tmpfs '" + full + "' && printf old > '" + full +
                                     "/sip.conf' && printf old > '" + full + "/rtp.conf'",
                                 "cp '" + full + "/sip.conf' '" + (dir / "after-sip") + "'; ls -A '" + full +
                                     "' > '" + (dir / "after-ls") + "'");
    ASSERT_FALSE(f.timed_out);
    // The failed write left the old SIP file whole, and the listing shows no leftover temporary
    // file beside the two destinations.
    EXPECT_EQ(read_file(dir / "after-sip"), "old");
    EXPECT_EQ(read_file(dir / "after-ls"), "rtp.conf\nsip.conf\n");
    EXPECT_TRUE(f.commands.empty());
    EXPECT_NE(f.err.find(full + "/sip.conf: cannot write: No space left on device"), std::string::npos)
        << f.err;

    // Written, the SIP file keeps its secrets from other users.
    db.reset();
    add_standard_settings();
    add_template("sip_sip.conf", "[general]", dir / "sip.conf");
    add_template("sip_rtp.conf", "[general]", dir / "rtp.conf");
    // The existing SIP file is made world-readable first, so finding 0640 afterwards shows that
    // the mode is set when the file is written rather than kept from the old file.
    chmod((dir / "sip.conf").c_str(), 0644);
    // The RTP file is removed so that it is created fresh and gets the plain mode 0644.
    unlink((dir / "rtp.conf").c_str());
    RunResult r = run_sipconfgen(dir);
    EXPECT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(stat((dir / "sip.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((dir / "rtp.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The connection is killed while sipconfgen reads the phones: nothing it
// read so far is written, the old files stay and Asterisk is not reloaded.
TEST_F(Sipconfgen, LostConnectionWritesNothing) {
    add_standard_settings();
    add_file_templates("[general]", "rtp");
    add_template("account_phone", "[%SA_USERNAME%]\r\nsecret=%SA_PASSWORD%");
    add_template("account_door", "[%SA_USERNAME%]\r\nsecret=%SA_PASSWORD%");
    db.exec(
        "insert into door_modules (username,name,authname,password,device_type) values "
        "('door1','a','door1','pw1','door')");
    db.exec(
        "insert into sip_accounts (name,username,active,apartment_id,authname,password,device_type) values "
        "('Flur','211','1',1,'211','pw-211','phone')");
    write_file(dir / "sip.conf", kOld);
    write_file(dir / "rtp.conf", kOld);

    // A second client holds the phones' table, so that sipconfgen waits
    // there; a third finds it waiting and kills its connection.
    TestDb locker;
    // This second session holds a write lock, so sipconfgen's select on sip_accounts waits until
    // it is killed.
    locker.exec("LOCK TABLES sip_accounts WRITE");
    std::string killed;
    // Polls the process list every 50 ms, up to 200 times (about ten seconds), for sipconfgen's
    // waiting SIP-account statement and kills that connection.
    std::thread killer([&] {
        TestDb k;
        for (int i = 0; i < 200 && killed.empty(); ++i) {
            auto rows = k.query(
                "select id from information_schema.processlist where info like "
                "'select username,authname,password,device_type from sip_accounts%'");
            if (!rows.empty() && rows[0][0]) {
                killed = *rows[0][0];
                k.exec("KILL CONNECTION " + killed);
            } else {
                usleep(50 * 1000);
            }
        }
    });
    RunResult r = run_sipconfgen(dir);
    killer.join();
    locker.exec("UNLOCK TABLES");

    ASSERT_FALSE(killed.empty()) << "sipconfgen never waited for the table";
    ASSERT_FALSE(r.timed_out);
    // The door module was read before the kill and the PSTN list was empty; "create rtp.conf"
    // still appears because the loss is only checked once both files have been built.
    EXPECT_EQ(r.out, standard_settings_out() +
                         "create sip.conf\nget door_modules\ntemplates: 1\nget pstn_line\n"
                         "create rtp.conf\n");
    // Neither file is written once the connection is lost, even though the door module had already
    // been read.
    EXPECT_EQ(read_file(dir / "sip.conf"), kOld);
    EXPECT_EQ(read_file(dir / "rtp.conf"), kOld);
    EXPECT_TRUE(r.commands.empty());
    EXPECT_NE(r.err.find("the database was lost while reading"), std::string::npos) << r.err;
}

// A user name or password with a line break or NUL would add sections and
// options of its own (allowguest=yes, insecure=...): that account is left
// out with a message, the others are written. LAN settings holding one
// keep the whole SIP file from being written, and Asterisk from reloading.
TEST_F(Sipconfgen, ValuesWithLineBreaksAreRefused) {
    struct Case {
        const char* what;
        std::string username;
        std::string password;
    };
    // The NUL case is built with an explicit length of 4, "21", NUL, "3"; without the length the
    // string would stop at the NUL.
    const std::vector<Case> cases = {
        {"CR LF in the user name", "x]\r\n[general]\r\nallowguest=yes\r\n[y", "pw"},
        {"LF in the password", "212", "pw\ninsecure=port,invite"},
        {"NUL in the user name",
         std::string("21\0"
                     "3",
                     4),
         "pw"},
    };
    for (const auto& c : cases) {
        db.reset();
        add_standard_settings();
        add_file_templates("[general]", "rtp");
        add_template("account_phone", "[%SA_USERNAME%]\r\nsecret=%SA_PASSWORD%");
        db.exec(
            "insert into sip_accounts (name,username,active,apartment_id,authname,password,device_type) "
            "values "
            "('a','211','1',1,'211','pw-211','phone'),"
            "('b'," +
            db.quote(c.username) + ",'1',1,'x'," + db.quote(c.password) + ",'phone')");
        RunResult r = run_sipconfgen(dir);
        ASSERT_FALSE(r.timed_out) << c.what;
        // Only account 211 remains; the refused account leaves no text, not even a partial one.
        EXPECT_EQ(read_file(dir / "sip.conf"),
                  "[general]\r\n\r\n; Door Modules\r\n\r\n; PSTN Line\r\n\r\n; SIP Accounts\r\n\r\n"
                  "[211]\r\nsecret=pw-211\r\n\r\n")
            << c.what;
        // The message names the table the refused row came from.
        EXPECT_NE(r.err.find("sip_accounts account"), std::string::npos) << c.what << ": " << r.err;
        // A refused account does not block the reload; the other accounts are still written and
        // Asterisk reloads.
        EXPECT_EQ(r.commands.size(), 2u) << c.what;
    }

    db.reset();
    // The WAN value holds a CR LF; create_sip_conf then returns -2, so the SIP file keeps its old
    // text and no reload follows.
    db.exec(
        "insert into network_settings (lan_index,address,subnetmask,wanaddress) values "
        "(1,'192.0.2.20','255.255.255.0','203.0.113.7\r\nallowguest=yes')");
    add_file_templates("[general]\r\n%NW_WAN%", "rtp");
    write_file(dir / "sip.conf", kOld);
    RunResult r = run_sipconfgen(dir);
    EXPECT_EQ(read_file(dir / "sip.conf"), kOld);
    EXPECT_TRUE(r.commands.empty());
    EXPECT_NE(r.err.find("LAN settings hold a line break"), std::string::npos) << r.err;
}

// A template that grows without measure (a megabyte of placeholders, long
// user names) stops at the size limit: nothing is written, nothing
// reloaded, and the memory stays near the limit.
TEST_F(Sipconfgen, OversizedFileIsRefused) {
    add_standard_settings();
    add_file_templates("[general]", "rtp");
    std::string tokens;
    while (tokens.size() < (1u << 20)) tokens += "%SA_USERNAME%";
    add_template("account_phone", tokens);
    // Once the first account sets the size flag, the other five rows return at once, so memory is
    // never needed for six such texts.
    for (int i = 0; i < 6; ++i) {
        db.exec(
            "insert into sip_accounts (name,username,active,apartment_id,authname,password,device_type) "
            "values "
            "('a','" +
            std::to_string(i) + std::string(1000, 'u') + "','1',1,'x','pw','phone')");
    }
    write_file(dir / "sip.conf", kOld);
    RunResult r = run_sipconfgen(dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(read_file(dir / "sip.conf"), kOld);
    EXPECT_TRUE(r.commands.empty());
    EXPECT_NE(r.err.find("larger than 64 MiB"), std::string::npos) << r.err;
}

TEST_F(Sipconfgen, EarlyExitsAndMissingTemplates) {
    struct Case {
        const char* what;
        std::vector<std::string> setup;  // statements
        std::vector<std::string> env;
        std::string out;
        bool sip_written;
        bool rtp_written;
        bool reloaded;
    };
    const std::string settings =
        "insert into network_settings (lan_index,address,subnetmask,wanaddress) values "
        "(1,'192.0.2.20','255.255.255.0',NULL)";
    const std::string settings_out =
        settings_lines("192.0.2.20", "255.255.255.0", "", "", "", "", "192.0.2.0");
    // The positional values follow the table's column order: description, template_data,
    // filename_dest.
    const std::string sip_tpl =
        "insert into templates values ('sip_sip.conf','[general]','" + (dir / "sip.conf") + "')";
    const std::string rtp_tpl =
        "insert into templates values ('sip_rtp.conf','[general]','" + (dir / "rtp.conf") + "')";
    const std::string generated =
        "create sip.conf\nget door_modules\nget pstn_line\ncreate rtp.conf\n" + kReloadOut;
    // An unreachable socket or a settings row count other than one ends the run before any file is
    // built. A missing or duplicated file template only drops that file: the other file is written
    // and Asterisk still reloads, as does a NULL destination for the RTP template.
    const std::vector<Case> cases = {
        {"unreachable database",
         {settings, sip_tpl, rtp_tpl},
         {"MYSQL_UNIX_PORT=/nonexistent/vemo.sock"},
         "Fehler beim Verbinden zu mySQL\n",
         false,
         false,
         false},
        {"no settings row",
         {sip_tpl, rtp_tpl, "insert into network_settings (lan_index) values (2)"},
         {},
         "Error: geting network settings\n",
         false,
         false,
         false},
        {"two settings rows",
         {settings, settings, sip_tpl, rtp_tpl},
         {},
         "Error: geting network settings\n",
         false,
         false,
         false},
        {"sip_sip.conf missing",
         {settings, rtp_tpl},
         {},
         settings_out + "create sip.conf\ncreate rtp.conf\n" + kReloadOut,
         false,
         true,
         true},
        {"sip_sip.conf twice",
         {settings, sip_tpl, sip_tpl, rtp_tpl},
         {},
         settings_out + "create sip.conf\ncreate rtp.conf\n" + kReloadOut,
         false,
         true,
         true},
        {"sip_rtp.conf missing", {settings, sip_tpl}, {}, settings_out + generated, true, false, true},
        {"sip_rtp.conf twice",
         {settings, sip_tpl, rtp_tpl, rtp_tpl},
         {},
         settings_out + generated,
         true,
         false,
         true},
        {"NULL destination",
         {settings, sip_tpl, "insert into templates values ('sip_rtp.conf','[general]',NULL)"},
         {},
         settings_out + generated,
         true,
         false,
         true},
    };
    for (const auto& c : cases) {
        db.reset();
        for (const auto& s : c.setup) db.exec(s);
        write_file(dir / "sip.conf", kOld);
        write_file(dir / "rtp.conf", kOld);
        RunResult r = run_sipconfgen(dir, c.env);
        ASSERT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_status, 0) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // A written SIP file is the "[general]" template, one separator and the three empty
        // sections.
        EXPECT_EQ(read_file(dir / "sip.conf"), c.sip_written ? "[general]\r\n\r\n" + kHeaders : kOld)
            << c.what;
        EXPECT_EQ(read_file(dir / "rtp.conf"), c.rtp_written ? "[general]" : kOld) << c.what;
        if (c.reloaded) {
            EXPECT_EQ(r.commands, (std::vector<std::string>{kCommands[0], kCommands[1]})) << c.what;
        } else {
            EXPECT_TRUE(r.commands.empty()) << c.what;
        }
    }
}

TEST_F(Sipconfgen, SelfReferencingValuesEndAndKeepTheOtherAccounts) {
    // The stored WAN value is the placeholder itself; since it is no dotted quad it becomes
    // externhost=%NW_WAN%, and the replacement does not loop on its own output.
    add_settings("(1,'0','192.0.2.20','255.255.255.0','','','','%NW_WAN%')");
    add_file_templates("%NW_WAN%", "rtp");
    add_template("account_phone", "[%SA_USERNAME%]\r\nsecret=%SA_PASSWORD%");
    // User names are replaced before passwords and replaced text is not scanned again. Thus
    // "10%SA_USERNAME%3" keeps its inner placeholder, and "pw-%SA_USERNAME%", inserted by the
    // later password step, stays literal too.
    db.exec(
        "insert into sip_accounts (name,username,active,apartment_id,authname,password,device_type) values "
        "('a','101','1',1,'','pw-101','phone'),"
        "('b','102','1',1,'','x%SA_PASSWORD%y','phone'),"
        "('c','10%SA_USERNAME%3','1',1,'','pw-%SA_USERNAME%','phone'),"
        "('d','104','1',1,'','pw-104','phone')");
    RunResult r = run_sipconfgen(dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(dir / "sip.conf"),
              "externhost=%NW_WAN%\r\n\r\n; Door Modules\r\n\r\n; PSTN Line\r\n\r\n; SIP Accounts\r\n\r\n"
              "[10%SA_USERNAME%3]\r\nsecret=pw-%SA_USERNAME%\r\n\r\n"  // '%' sorts before '1'
              "[101]\r\nsecret=pw-101\r\n\r\n"
              "[102]\r\nsecret=x%SA_PASSWORD%y\r\n\r\n"
              "[104]\r\nsecret=pw-104\r\n\r\n");
    EXPECT_EQ(read_file(dir / "rtp.conf"), "rtp");
    EXPECT_EQ(r.commands.size(), 2u);
}

TEST_F(Sipconfgen, UnusableAccountRowsAndListsLeaveOnlyTheirTrace) {
    add_standard_settings();
    add_file_templates("[general]", "rtp");
    add_template("account_doormodule", "[%SA_USERNAME%]\r\nsecret=%SA_PASSWORD%");
    add_template("account_it's", "[%SA_USERNAME%] quoted type");
    // NULL user name, password or device type drops the row before any template lookup, so those
    // rows print no "templates:" line; a NULL authname does not. The device types with quotes are
    // matched as plain text: "it's" finds its template and "x' or '1'='1" finds none.
    db.exec(
        "insert into door_modules (username,name,authname,password,device_type) values "
        "('door1','a',NULL,'pw1','doormodule'),"  // authname is not used: written
        "('door2','b','a2',NULL,'doormodule'),"   // no password: left out
        "(NULL,'c','a3','pw3','doormodule'),"     // no user name: left out
        "('door4','d','a4','pw4',NULL),"          // no device type: left out
        "('door5','e','a5','pw5','it''s'),"       // a quote in the device type
        "('door6','f','a6','pw6','x'' or ''1''=''1')");
    // Without the pstn_line table the list statement fails: the PSTN section keeps just its
    // header, the run goes on and Asterisk still reloads.
    db.exec("RENAME TABLE pstn_line TO pstn_line_away");
    RunResult r = run_sipconfgen(dir);
    db.exec("RENAME TABLE pstn_line_away TO pstn_line");
    ASSERT_FALSE(r.timed_out);
    // In user-name order the NULL row comes first and is skipped; door1 gives 1, door5 gives 1 and
    // door6 gives 0.
    EXPECT_EQ(r.out, standard_settings_out() +
                         "create sip.conf\nget door_modules\ntemplates: 1\ntemplates: 1\ntemplates: 0\n"
                         "get pstn_line\ncreate rtp.conf\n" +
                         kReloadOut);
    EXPECT_EQ(read_file(dir / "sip.conf"),
              "[general]\r\n\r\n; Door Modules\r\n\r\n"
              "[door1]\r\nsecret=pw1\r\n\r\n"
              "[door5] quoted type\r\n\r\n"
              "; PSTN Line\r\n\r\n; SIP Accounts\r\n\r\n");
}

TEST_F(Sipconfgen, SampleTemplatesGiveUsableFiles) {
    db.exec_file(source_path("db/sample.sql"));
    // Keep only the templates of the sample; point them at the test folder.
    db.exec("TRUNCATE door_modules; TRUNCATE pstn_line; TRUNCATE sip_accounts; TRUNCATE network_settings");
    // Keeps the last path element of each destination and puts it in the test folder, so the
    // sample's own file names are used there.
    db.exec("update templates set filename_dest=concat(" + db.quote(dir.path + "/") +
            ", substring_index(filename_dest, '/', -1))");
    add_standard_settings();
    db.exec(
        "insert into door_modules (username,name,authname,password,device_type) values "
        "('door1','Haupteingang','door1','pw-d1','doormodule')");
    db.exec(
        "insert into pstn_line (username,active,authname,password,device_type) values "
        "('pstn','1','pstn','pw-g','pstngateway')");
    db.exec(
        "insert into sip_accounts (name,username,active,apartment_id,authname,password,device_type) values "
        "('Flur','211','1',1,'211','pw-211','phone')");
    RunResult r = run_sipconfgen(dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, standard_settings_out() +
                         "create sip.conf\nget door_modules\ntemplates: 1\nget pstn_line\ntemplates: 1\n"
                         "create rtp.conf\n" +
                         kReloadOut);
    const std::string sip = read_file(dir / "sip.conf");
    for (const char* want :
         {"[general]", "externaddr=203.0.113.7", "localnet=192.0.2.0/255.255.255.0", "192.0.2.20", "[door1]",
          "secret=pw-d1", "[pstn]", "secret=pw-g", "[211]", "secret=pw-211"}) {
        EXPECT_NE(sip.find(want), std::string::npos) << want << " in\n" << sip;
    }
    // Any %NW_ or %SA_ left over would mean a sample template uses a placeholder that sipconfgen
    // does not fill.
    EXPECT_EQ(sip.find("%NW_"), std::string::npos) << sip;
    EXPECT_EQ(sip.find("%SA_"), std::string::npos) << sip;
    const std::string rtp = read_file(dir / "rtp.conf");
    EXPECT_NE(rtp.find("rtpstart="), std::string::npos) << rtp;
    // The sample still holds these eight templates after a run, so generating the files does not
    // change the templates table.
    EXPECT_EQ(db.value("select count(*) from templates where description in ('sip_sip.conf','sip_rtp.conf',"
                       "'account_doormodule','account_phone','account_pstngateway','network_interfaces_dhcp',"
                       "'network_interfaces_static','network_resolv.conf')"),
              "8");
}

// The sample's second template set makes pjsip.conf; switching sets is a
// matter of data, and each switch can be run twice without harm.
TEST_F(Sipconfgen, SampleTemplateSetsSwitchByData) {
    db.exec_file(source_path("db/sample.sql"));
    db.exec("update templates set filename_dest=concat(" + db.quote(dir.path + "/") +
            ", substring_index(filename_dest, '/', -1))");
    const std::string all = "select group_concat(description order by description) from templates";
    const std::string original = db.value(all);

    // Each switch script runs twice to show that a second run changes nothing further.
    for (int round = 0; round < 2; ++round) db.exec_file(source_path("db/use-pjsip.sql"));
    // After switching, the chan_sip templates are kept under a "chan_sip:" prefix and no "pjsip:"
    // entry is left, so the pjsip set is the one in use.
    EXPECT_EQ(
        db.value("select group_concat(description order by description) from templates where description "
                 "like 'chan_sip:%'"),
        "chan_sip:account_doormodule,chan_sip:account_phone,chan_sip:account_pstngateway,chan_sip:sip_sip."
        "conf");
    EXPECT_EQ(db.value("select count(*) from templates where description like 'pjsip:%'"), "0");
    RunResult r = run_sipconfgen(dir);
    ASSERT_FALSE(r.timed_out);
    const std::string conf = read_file(dir / "pjsip.conf");
    // Fails early when pjsip.conf was never produced, before the content checks below.
    ASSERT_NE(conf, "<missing>") << r.out;
    // No settings row is added in this test, so the LAN values come from the sample data; its
    // empty WAN value leaves external_media_address empty.
    for (const char* want :
         {"[transport-udp]\r\ntype=transport\r\nprotocol=udp\r\nbind=192.0.2.10\r\n",
          "local_net=192.0.2.0/255.255.255.0\r\nexternal_media_address=\r\n", "media_address=192.0.2.10\r\n",
          "[tuer1](vemo-endpoint)\r\ncontext=from-door\r\n",
          "[1101](vemo-endpoint)\r\ncontext=from-phone\r\n",
          "[1101](vemo-auth)\r\nusername=1101\r\npassword=Mk1!aa11\r\n",
          "[sipgate](vemo-endpoint)\r\ncontext=from-pstn\r\n", "outbound_auth=sipgate\r\n",
          "[sipgate](vemo-aor)"}) {
        EXPECT_NE(conf.find(want), std::string::npos) << want << " in\n" << conf;
    }
    // The sample's inactive phone must not get a section.
    EXPECT_EQ(conf.find("[1103]"), std::string::npos) << "inactive phone configured";
    EXPECT_EQ(conf.find("%NW_"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("%SA_"), std::string::npos) << conf;

    // Switching back twice restores exactly the original list of template descriptions.
    for (int round = 0; round < 2; ++round) db.exec_file(source_path("db/use-chan_sip.sql"));
    EXPECT_EQ(db.value(all), original);
}

}  // namespace
