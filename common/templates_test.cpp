// Template fetch against the real server, placeholder substitution and the
// writing of destination files.
#include "templates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db.h"
#include "testdb.h"

namespace {

struct ReplaceCase {
    const char* what;
    std::string text;
    std::string placeholder;
    std::string value;
    std::string expected;
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Replace, SubstitutesEveryOccurrence) {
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
        replace(text, c.placeholder, c.value);
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

TEST(Replace, LaterPlaceholderInAnEarlierValueIsSubstitutedByTheLaterCall) {
    std::string text = "%NW_WAN% %NW_ADDRESS%";
    replace(text, "%NW_WAN%", "externhost=%NW_ADDRESS%");
    replace(text, "%NW_ADDRESS%", "192.0.2.5");
    EXPECT_EQ(text, "externhost=192.0.2.5 192.0.2.5");

    text = "%NW_ADDRESS% %NW_WAN%";
    replace(text, "%NW_ADDRESS%", "%NW_WAN%");
    replace(text, "%NW_WAN%", "");
    EXPECT_EQ(text, " ");
}

TEST(Replace, ValueThatRebuildsTheTokenEnds) {
    // "%X%" -> "X%%X" forms a new "%X%" with the neighbouring text each time.
    std::string text = "%X%%X%";
    replace(text, "%X%", "X%%X");
    EXPECT_LT(text.size(), 1000u);
}

TEST(Replace, TokenReformedOverAndOverIsReplacedToTheEnd) {
    // Found by fuzzing: each replacement moves the \x91 one place to the
    // left, forming the next occurrence; about a hundred rounds, all of
    // which the rule asks for.
    std::string text = ",EEEEEE\x91\xff" + std::string(28, 'E') + "\x91\x91,,=\x91\x91";
    replace(text, "E\x91", "\x91" "E");
    EXPECT_EQ(text.find("E\x91"), std::string::npos);
    EXPECT_EQ(text, ",\x91" "EEEEEE\xff\x91\x91" + std::string(28, 'E') + ",,=\x91\x91");
}

TEST(WriteTemplateFile, WritesBytesAndTruncates) {
    char dir_tmpl[] = "/tmp/vemo-tpl.XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    const std::string path = dir + "/sip.conf";
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(5000, 'o') << "\n";
    }
    const std::string text("[general]\r\nbind=1\r\n\0tail", 24);
    EXPECT_EQ(write_template_file(path, text), 0);
    EXPECT_EQ(read_file(path), text);

    EXPECT_EQ(write_template_file(path, ""), 0);
    EXPECT_EQ(read_file(path), "");

    const std::string missing_dir = dir + "/no/such/dir/file";
    EXPECT_EQ(write_template_file(missing_dir, "x"), -1);
    struct stat st;
    EXPECT_NE(stat(missing_dir.c_str(), &st), 0);

    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(FetchTemplate, SingleRowRule) {
    TestDb db;
    db.reset();
    ASSERT_EQ(db_open(), DB_OPEN_OK);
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
        long long rows = 99;
        EXPECT_EQ(fetch_template(c.statement, tpl, &rows), c.result) << c.what;
        EXPECT_EQ(rows, c.rows) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(tpl.template_data, c.data) << c.what;
            EXPECT_EQ(tpl.filename_dest, c.dest) << c.what;
        }
    }
    // The result sets were all released: the connection still answers.
    ConfigTemplate tpl;
    EXPECT_EQ(fetch_template("select template_data from templates where description='account_phone'", tpl),
              0);
    db_close();
}
