// The AGI channel: environment block, reply parsing, channel variables,
// command-line safety. Driven through in-memory streams and real pipes.
#include "agitool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A channel whose input is `input` (environment block already consumed)
// and whose output is captured.
struct MemChannel {
    AGIChannel chan{};
    AGIReply reply{};
    FILE* in = nullptr;
    FILE* out = nullptr;
    char* out_buf = nullptr;
    size_t out_len = 0;
    std::string input;

    explicit MemChannel(const std::string& replies, const std::string& env = "\n") : input(env + replies) {
        in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        out = open_memstream(&out_buf, &out_len);
        AGITool_InitStreams(&chan, in, out);
        memset(&reply, 0, sizeof reply);
    }
    ~MemChannel() {
        AGITool_Destroy(&chan);
        fclose(in);
        fclose(out);
        free(out_buf);
    }
    std::string written() {
        fflush(out);
        return std::string(out_buf, out_len);
    }
};

struct ReplyCase {
    const char* name;
    std::string input;  // what Asterisk sends for the one command
    int ret;
    int code;
    const char* result;
    const char* data;
};

}  // namespace

TEST(AgiReply, ParsesEveryKindOfReplyLine) {
    const std::vector<ReplyCase> cases = {
        {"value in parentheses", "200 result=1 (abc)\n", 1, 200, "1", "abc"},
        {"no parentheses", "200 result=0\n", 0, 200, "0", ""},
        {"no result= at all", "200 ok\n", -1, 200, "-1", ""},
        {"negative result", "200 result=-1\n", -1, 200, "-1", ""},
        {"data ends at first )", "200 result=1 (a)b)\n", 1, 200, "1", "a"},
        {"nested parentheses cut", "200 result=1 (a (b) c)\n", 1, 200, "1", "a (b"},
        {"unclosed parenthesis", "200 result=1 (open\n", 1, 200, "1", "open"},
        {") before (", "200 result=1 x)y (rest\n", 1, 200, "1", "rest"},
        {"empty value", "200 result=1 ()\n", 1, 200, "1", ""},
        {"CR LF line end", "200 result=1 (v)\r\n", 1, 200, "1", "v"},
        {"unknown command", "510 Invalid or unknown command\n", -1, 510, "-1", "Invalid or unknown command"},
        {"short line", "20\n", -1, 20, "-1", ""},
        {"three characters", "200\n", -1, 200, "-1", ""},
        {"not a number", "hello world\n", -1, 0, "-1", "o world"},
        {"end of input", "", -1, 500, "-1", ""},
        {"result with blank-free tail", "200 result=12abc\n", 12, 200, "12abc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemChannel m(c.input);
        int ret = AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n");
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(m.reply.code, c.code);
        EXPECT_STREQ(m.reply.result, c.result);
        EXPECT_STREQ(m.reply.data, c.data);
        EXPECT_EQ(m.written(), "NOOP\n");
    }
}

TEST(AgiReply, RawKeepsTheLineAndEndposSurvivesLaterReplies) {
    MemChannel m("200 result=0 endpos=800\n200 result=1 (x)\n");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "STREAM FILE a \"\" 0\n"), 0);
    EXPECT_EQ(m.reply.endpos, 800);
    EXPECT_STREQ(m.reply.raw, "200 result=0 endpos=800\n");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), 1);
    EXPECT_EQ(m.reply.endpos, 800);
    EXPECT_STREQ(m.reply.raw, "200 result=1 (x)\n");
}

TEST(AgiReply, MultiLineUsageReplyIsConsumedWhole) {
    MemChannel m(
        "520-Invalid command syntax.  Proper usage follows:\n"
        "Usage: GET VARIABLE <variablename>\n"
        "   Returns 0 if the variable is not set.\n"
        "520 End of proper usage.\n"
        "200 result=1 (next)\n");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "GET VARIABLE\n"), -1);
    EXPECT_EQ(m.reply.code, 520);
    EXPECT_STREQ(m.reply.data, "Invalid command syntax.  Proper usage follows:");
    // The next command reads its own reply, not a usage line.
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), 1);
    EXPECT_EQ(m.reply.code, 200);
    EXPECT_STREQ(m.reply.data, "next");
}

TEST(AgiReply, EndOfInputInsideUsageReplyEndsTheWait) {
    MemChannel m("520-Invalid command syntax.  Proper usage follows:\nUsage: x\n");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "GET VARIABLE\n"), -1);
    EXPECT_EQ(m.reply.code, 520);
    EXPECT_STREQ(m.reply.result, "-1");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), -1);
    EXPECT_EQ(m.reply.code, 500);
}

TEST(AgiReply, LinesStartingWithNulAreReadAgainAtMostFiveTimes) {
    std::string nul_line("\0\n", 2);
    {
        MemChannel m(nul_line + nul_line + "200 result=1 (ok)\n");
        EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), 1);
        EXPECT_STREQ(m.reply.data, "ok");
    }
    // The fifth read is never parsed, whatever it yields; the line after it
    // belongs to the next command.
    for (int nuls : {4, 5}) {
        SCOPED_TRACE(nuls);
        std::string in;
        for (int i = 0; i < nuls; ++i) in += nul_line;
        MemChannel m(in + "200 result=1 (fifth)\n200 result=1 (ok)\n");
        snprintf(m.reply.raw, sizeof m.reply.raw, "earlier\n");
        EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), 0);
        EXPECT_EQ(m.reply.code, 500);
        EXPECT_STREQ(m.reply.data, "");
        EXPECT_STREQ(m.reply.raw, "earlier\n");
        EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), 1);
        EXPECT_STREQ(m.reply.data, nuls == 4 ? "ok" : "fifth");
    }
}

TEST(AgiReply, ParserAloneReportsContinuation) {
    AGIReply r{};
    int cont = -1;
    EXPECT_EQ(AGITool_ParseReply(&r, "520-Invalid command syntax.\n", &cont), 520);
    EXPECT_EQ(cont, 1);
    EXPECT_EQ(AGITool_ParseReply(&r, "200 result=1 (v)\n", &cont), 200);
    EXPECT_EQ(cont, 0);
}

TEST(AgiEnvironment, ReadsTheBlockUpToTheBareNewline) {
    MemChannel m("", "agi_request: first\nagi_uniqueid: abc\n\nagi_after: no\n");
    AGIListItem* e = m.chan.env;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "agi_uniqueid");
    EXPECT_STREQ(e->value, "abc");
    ASSERT_NE(e->next, nullptr);
    EXPECT_STREQ(e->next->name, "agi_request");
    EXPECT_STREQ(e->next->value, "first");
    EXPECT_EQ(e->next->next, nullptr);
    EXPECT_STREQ(AGITool_ListGetVal(m.chan.env, "agi_after"), "");
    EXPECT_STREQ(AGITool_ListGetVal(m.chan.env, "missing"), "");
    // Defaults, front first.
    AGIListItem* s = m.chan.settings;
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "cepstral_swift");
    EXPECT_STREQ(s->next->name, "festival_text2wave");
    EXPECT_STREQ(s->next->next->name, "tmpdir");
    EXPECT_STREQ(AGITool_ListGetVal(m.chan.settings, "tmpdir"), "/tmp/");
    EXPECT_STREQ(AGITool_ListGetVal(m.chan.settings, "festival_text2wave"), "text2wave");
    EXPECT_STREQ(AGITool_ListGetVal(m.chan.settings, "cepstral_swift"), "swift");
}

TEST(AgiEnvironment, EdgeLines) {
    struct Case {
        const char* name;
        std::string block;
        const char* key;
        const char* value;
    };
    const std::string long_piece(1023, 'a');
    const std::vector<Case> cases = {
        {"blank and newline only keeps the newline", "agi_x: \n\n", "agi_x", "\n"},
        {"colon then newline", "agi_x:\n\n", "agi_x", ""},
        {"colon last at end of input", "agi_x:", "agi_x", ""},
        {"trailing blanks and CR trimmed", "agi_x: v \r\n\n", "agi_x", "v"},
        {"CR LF line does not end the block", "\r\nagi_x: after\n\n", "agi_x", "after"},
        {"duplicate name: later wins", "agi_x: one\nagi_x: two\n\n", "agi_x", "two"},
        {"no colon skipped", "garbage\nagi_x: v\n\n", "agi_x", "v"},
        {"value may hold colons", "agi_x: SIP/a:b\n\n", "agi_x", "SIP/a:b"},
        {"name is not trimmed", " agi_x : v\n\n", " agi_x ", "v"},
        {"long line read in pieces", long_piece + "agi_x: tail\n\n", "agi_x", "tail"},
        {"end of input inside block", "agi_x: v\n", "agi_x", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemChannel m("", c.block);
        EXPECT_STREQ(AGITool_ListGetVal(m.chan.env, c.key), c.value);
        EXPECT_STREQ(AGITool_ListGetVal(m.chan.settings, "tmpdir"), "/tmp/");
    }
}

TEST(AgiVariables, SetAndGetWriteExactLines) {
    MemChannel m("200 result=1\n200 result=1 (a (b) c)\n");
    EXPECT_EQ(AGITool_set_variable(&m.chan, &m.reply, "VEMO_RESULT", "OK"), 1);
    EXPECT_EQ(AGITool_get_variable(&m.chan, &m.reply, "EXTEN"), 1);
    EXPECT_STREQ(m.reply.data, "a (b");
    EXPECT_EQ(m.written(), "SET VARIABLE VEMO_RESULT \"OK\"\nGET VARIABLE EXTEN\n");
}

TEST(AgiVariables, GetVariable2CutsToTheFieldSize) {
    const std::string sixty(60, 'x');
    MemChannel m("200 result=1 (" + sixty + ")\n200 result=0\n510 Invalid or unknown command\n");
    char field[40];
    memset(field, '#', sizeof field);
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "V", field, 40), 1);
    EXPECT_EQ(std::string(field), std::string(39, 'x'));
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "UNSET", field, 40), 0);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "ERR", field, 40), -1);
    EXPECT_STREQ(field, "Invalid or unknown command");
    // No reply at all: the cleared data.
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "GONE", field, 40), -1);
    EXPECT_STREQ(field, "");
}

TEST(AgiCommands, TextsThatWouldSplitTheLineAreNotWritten) {
    const std::vector<std::string> values = {"a\nGET VARIABLE X", "a\rb", "tail\n"};
    for (const auto& v : values) {
        SCOPED_TRACE(v);
        MemChannel m("200 result=1\n");
        EXPECT_EQ(AGITool_set_variable(&m.chan, &m.reply, "V", v.c_str()), 0);
        EXPECT_EQ(m.reply.code, 500);
        EXPECT_STREQ(m.reply.result, "-1");
        EXPECT_EQ(m.written(), "");
    }
    MemChannel m("200 result=1\n");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "SET VARIABLE V \"%c\"\n", 0), 0);
    EXPECT_EQ(m.written(), "");
    // Long arguments are written whole.
    const std::string big(5000, 'b');
    MemChannel m2("200 result=1\n");
    EXPECT_EQ(AGITool_set_variable(&m2.chan, &m2.reply, "V", big.c_str()), 1);
    EXPECT_EQ(m2.written(), "SET VARIABLE V \"" + big + "\"\n");
}

TEST(AgiCommands, WriteToClosedPipeFails) {
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    FILE* out = fdopen(p[1], "w");
    std::string env = "\n";
    FILE* in = fmemopen(const_cast<char*>(env.data()), env.size(), "r");
    AGIChannel chan{};
    AGIReply reply{};
    AGITool_InitStreams(&chan, in, out);
    EXPECT_EQ(AGITool_set_variable(&chan, &reply, "V", "x"), 0);
    EXPECT_EQ(reply.code, 500);
    AGITool_Destroy(&chan);
    fclose(in);
    fclose(out);
}

TEST(AgiUtilities, StrimAndFileExists) {
    struct Case {
        const char* in;
        const char* out;
        int ret;
    };
    const std::vector<Case> cases = {
        {"abc \t\r\n", "abc", 2}, {"abc", "abc", 2}, {" ", " ", 0}, {"", "", -1}, {"a  ", "a", 0},
    };
    for (const auto& c : cases) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(strim(buf), c.ret) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
    EXPECT_EQ(strim(nullptr), 0);
    EXPECT_EQ(FileExists("/"), 1);
    EXPECT_EQ(FileExists("/nonexistent/vemo"), 0);
}

TEST(AgiLists, AddGetDestroy) {
    AGIListItem* l = nullptr;
    l = AGITool_ListAddItem(l, "a", "1");
    l = AGITool_ListAddItem(l, nullptr, nullptr);
    l = AGITool_ListAddItem(l, "a", "2");
    EXPECT_STREQ(AGITool_ListGetVal(l, "a"), "2");
    EXPECT_STREQ(AGITool_ListGetVal(l, "A"), "");
    EXPECT_EQ(l->next->name, nullptr);
    AGITool_ListDestroy(l);
}
