// The AGI channel: environment block, reply parsing, channel variables,
// command-line safety. Driven through in-memory streams and real pipes.
#include "agitool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A channel whose input is `input` (environment block already consumed)
// and whose output is captured.
struct MemChannel {
    // Library state for one conversation; the destructor passes it to AGITool_Destroy before
    // closing the streams it was given.
    AGIChannel chan{};
    // Filled by each command; zeroed after the environment block is read, so every test starts
    // from an empty reply.
    AGIReply reply{};
    FILE* in = nullptr;
    FILE* out = nullptr;
    // Buffer and length are owned by open_memstream and are current only after a flush; the buffer
    // is freed after the stream is closed.
    char* out_buf = nullptr;
    size_t out_len = 0;
    // fmemopen reads these bytes in place, so input must outlive in; the destructor body closes in
    // before members are destroyed.
    std::string input;

    // The default env is a lone newline, an empty environment block, so the first reply line the
    // library reads is the start of replies.
    explicit MemChannel(const std::string& replies, const std::string& env = "\n") : input(env + replies) {
        in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        out = open_memstream(&out_buf, &out_len);
        // The tests read chan.env and chan.settings right after construction, so the environment
        // block has been consumed when this call returns.
        AGITool_InitStreams(&chan, in, out);
        memset(&reply, 0, sizeof reply);
    }
    ~MemChannel() {
        AGITool_Destroy(&chan);
        fclose(in);
        fclose(out);
        free(out_buf);
    }
    // The flush is needed because open_memstream updates out_buf and out_len only on fflush or
    // fclose.
    std::string written() {
        fflush(out);
        return std::string(out_buf, out_len);
    }
};

// A channel over real pipes: `replies` (after an empty environment block)
// is fed into the library's input by a thread, which then closes it; what
// the library writes is collected by another. With `output_closed` nobody
// reads the output pipe, so every write fails.
struct PipeChannel {
    AGIChannel chan{};
    AGIReply reply{};
    FILE* in = nullptr;
    FILE* out = nullptr;
    std::thread feeder, drain;
    std::string output;

    // Each descriptor has one owner: the feeder closes to_lib[1], the drain closes from_lib[0],
    // and the two FILE streams close the library's ends.
    explicit PipeChannel(const std::string& replies, bool output_closed = false) {
        // With SIGPIPE ignored, a write to a pipe whose reader is gone returns EPIPE instead of
        // killing the test process; the feeder and the output_closed case rely on this.
        signal(SIGPIPE, SIG_IGN);
        int to_lib[2], from_lib[2];
        if (pipe(to_lib) != 0 || pipe(from_lib) != 0) abort();
        // The leading newline is the empty environment block; closing the write end after the last
        // byte gives the library a real end of input.
        feeder = std::thread([fd = to_lib[1], data = "\n" + replies] {
            size_t off = 0;
            while (off < data.size()) {
                ssize_t n = write(fd, data.data() + off, data.size() - off);
                // A failed write, such as EPIPE once the destructor has closed the reading end,
                // ends the feeder instead of looping.
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            close(fd);
        });
        if (output_closed) {
            // With the only read end closed, every write by the library fails, which yields
            // AGI_STATUS_WRITE_FAILED.
            close(from_lib[0]);
        } else {
            // The drain appends to output from its own thread; output is read only after the join
            // in written(), so the two never touch it at once.
            drain = std::thread([this, fd = from_lib[0]] {
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
                close(fd);
            });
        }
        in = fdopen(to_lib[0], "r");
        out = fdopen(from_lib[1], "w");
        AGITool_InitStreams(&chan, in, out);
    }
    // Closes the library's output and returns everything it wrote.
    std::string written() {
        // fclose flushes and closes the last write end, so the drain's read returns 0; joining
        // first would block forever. Nulling out and the joinable check let a second call just
        // return output.
        if (out) fclose(out);
        out = nullptr;
        if (drain.joinable()) drain.join();
        return output;
    }
    ~PipeChannel() {
        AGITool_Destroy(&chan);
        fclose(in);  // a feeder still writing gets EPIPE and ends
        // Joined only after in is closed, so a feeder blocked on a full pipe cannot keep this
        // waiting.
        feeder.join();
        // Closes out and joins the drain when the test never called written().
        written();
    }
};

// A multi-line usage reply: the "520-" line opens it, and the "520 " line ends it; all four lines
// belong to one command.
const std::string kUsageBlock =
    "520-Invalid command syntax.  Proper usage follows:\n"
    "Usage: GET VARIABLE <variablename>\n"
    "   Returns 0 if <variablename> is not set.\n"
    "520 End of proper usage.\n";

// ret is what AGITool_sendcmd returns; code, result and data are what the reply holds afterwards.
struct ReplyCase {
    const char* name;
    std::string input;  // what Asterisk sends for the one command
    int ret;
    int code;
    const char* result;
    const char* data;
};

}  // namespace

// Worked rows: "hello world" has no code, so code is 0 and data starts at the fifth character, "o
// world"; "result=12abc" returns 12 from the leading digits while result keeps the whole token;
// empty input yields code 500 and result "-1".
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
        // A fresh channel per row, so a reply one row leaves unread never reaches the next.
        MemChannel m(c.input);
        int ret = AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n");
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(m.reply.code, c.code);
        EXPECT_STREQ(m.reply.result, c.result);
        EXPECT_STREQ(m.reply.data, c.data);
        // The command reaches the output exactly as given, whatever the reply was.
        EXPECT_EQ(m.written(), "NOOP\n");
    }
}

// One row per status. Every reply that Asterisk finished is followed by
// the next command's reply, which must arrive whole and in step.
TEST(AgiReplyStatus, EveryStatusThroughRealPipes) {
    // When next_follows is set, the second command must get exactly the appended reply, which
    // proves the first command consumed all of its own lines and no more.
    struct Case {
        const char* name;
        std::string input;  // what arrives for the first command
        bool output_closed;
        int ret;
        int code;
        const char* result;
        std::string data;
        AGIReplyStatus status;
        bool next_follows;  // "200 result=7 (next)" follows for a second command
    };
    // A line whose first byte is NUL; four of them ahead of a reply make the out-of-step row.
    const std::string nul_line("\0\n", 2);
    const std::string long_value(10000, 'v');
    const std::vector<Case> cases = {
        {"success", "200 result=1 (door1)\n", false, 1, 200, "1", "door1", AGI_STATUS_SUCCESS, true},
        {"success without value", "200 result=0\n", false, 0, 200, "0", "", AGI_STATUS_SUCCESS, true},
        {"invalid or unknown command", "510 Invalid or unknown command\n", false, -1, 510, "-1",
         "Invalid or unknown command", AGI_STATUS_INVALID_COMMAND, true},
        {"dead channel", "511 Command Not Permitted on a dead channel\n", false, -1, 511, "-1",
         "Command Not Permitted on a dead channel", AGI_STATUS_DEAD_CHANNEL, true},
        {"usage block read to its end", kUsageBlock, false, -1, 520, "-1",
         "Invalid command syntax.  Proper usage follows:", AGI_STATUS_USAGE, true},
        {"usage in one line", "520 Invalid command syntax.  Proper usage not available.\n", false, -1, 520,
         "-1", "Invalid command syntax.  Proper usage not available.", AGI_STATUS_USAGE, true},
        {"usage block with an over-long line",
         "520-Invalid command syntax.  Proper usage follows:\n" + std::string(9000, 'u') +
             "\n520 End of proper usage.\n",
         false, -1, 520, "-1", "Invalid command syntax.  Proper usage follows:", AGI_STATUS_USAGE, true},
        {"HANGUP", "HANGUP\n", false, -1, 500, "-1", "", AGI_STATUS_HANGUP, true},
        {"HANGUP with CR LF", "HANGUP\r\n", false, -1, 500, "-1", "", AGI_STATUS_HANGUP, true},
        {"end of input", "", false, -1, 500, "-1", "", AGI_STATUS_END_OF_INPUT, false},
        {"end of input inside the usage block",
         "520-Invalid command syntax.  Proper usage follows:\nUsage: x\n", false, -1, 520, "-1",
         "Invalid command syntax.  Proper usage follows:", AGI_STATUS_END_OF_INPUT, false},
        {"write failed", "200 result=1 (never asked)\n", true, 0, 500, "-1", "", AGI_STATUS_WRITE_FAILED,
         false},
        {"line too long", "200 result=1 (" + long_value + ")\n", false, -1, 500, "-1", "",
         AGI_STATUS_LINE_TOO_LONG, true},
        {"line too long at the end of input", "200 result=1 (" + long_value, false, -1, 500, "-1", "",
         AGI_STATUS_LINE_TOO_LONG, false},
        {"out of step", nul_line + nul_line + nul_line + nul_line + "200 result=1 (fifth)\n", false, 0, 500,
         "-1", "", AGI_STATUS_OUT_OF_STEP, true},
        {"another code", "530 Something new\n", false, -1, 530, "-1", "Something new", AGI_STATUS_OTHER,
         true},
        {"no code", "hello world\n", false, -1, 0, "-1", "o world", AGI_STATUS_OTHER, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeChannel p(c.input + (c.next_follows ? "200 result=7 (next)\n" : ""), c.output_closed);
        EXPECT_EQ(AGITool_sendcmd(&p.chan, &p.reply, "GET VARIABLE EXTEN\n"), c.ret);
        EXPECT_EQ(p.reply.code, c.code);
        EXPECT_STREQ(p.reply.result, c.result);
        EXPECT_EQ(p.reply.data, c.data);
        EXPECT_EQ(p.reply.status, c.status);
        // The status stored in the reply and the one AGITool_reply_status reports must agree.
        EXPECT_EQ(AGITool_reply_status(&p.reply), c.status);
        // Every status in the table has its own name in AGITool_status_name.
        EXPECT_STRNE(AGITool_status_name(c.status), "unknown");
        if (c.next_follows) {
            EXPECT_EQ(AGITool_sendcmd(&p.chan, &p.reply, "NOOP\n"), 7);
            EXPECT_EQ(p.reply.status, AGI_STATUS_SUCCESS);
            EXPECT_STREQ(p.reply.data, "next");
            EXPECT_EQ(p.written(), "GET VARIABLE EXTEN\nNOOP\n");
        } else if (!c.output_closed) {
            EXPECT_EQ(AGITool_sendcmd(&p.chan, &p.reply, "NOOP\n"), -1);
            EXPECT_EQ(p.reply.status, AGI_STATUS_END_OF_INPUT);
        }
    }
}

// A reply line holds 4095 bytes before its newline. A longer one is read to
// its end and dropped whole: its tail never becomes the next reply.
TEST(AgiReplyStatus, OverLongLineNeverSplitsIntoTwoReplies) {
    // length counts the bytes of the first reply line before its newline; too_long marks lengths
    // above 4095.
    struct Case {
        size_t length;  // of the first reply line, newline not counted
        bool too_long;
    };
    // 4094 and 4095 fit, 4096 and 4097 are just over, and the longer lengths span two or more
    // 4096-byte reads.
    const std::vector<Case> cases = {{4094, false}, {4095, false}, {4096, true}, {4097, true},
                                     {8191, true},  {10000, true}, {70000, true}};
    // The head is 14 bytes, so a 4095-byte line leaves 4080 bytes of value before the closing
    // parenthesis.
    const std::string head = "200 result=1 (";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // From byte 4095 on the line reads like replies, so a line cut
        // there would hand the next command a well-formed but wrong answer.
        std::string value(4095 - head.size(), 'v');
        while (value.size() < c.length - head.size() - 1) value += "200 result=9 (tail) ";
        // Worked for 10000: 4081 'v' bytes, then 20-byte "200 result=9 (tail) " pieces until the
        // value reaches 9985 bytes, cut to exactly 9985; head, value and ")" make 10000. For 4096,
        // the loop adds nothing.
        value.resize(c.length - head.size() - 1);
        const std::string line = head + value + ")";
        ASSERT_EQ(line.size(), c.length);
        // Two well-formed replies follow; the test passes only if the second and third commands
        // get them, in order.
        PipeChannel p(line + "\n200 result=2 (second)\n200 result=3 (third)\n");
        const std::string second_cmd = "DATABASE GET \"vemo\" \"door1\"\n";
        int ret = AGITool_sendcmd(&p.chan, &p.reply, "GET VARIABLE LONG\n");
        if (c.too_long) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(p.reply.status, AGI_STATUS_LINE_TOO_LONG);
            EXPECT_EQ(p.reply.code, 500);
            EXPECT_STREQ(p.reply.data, "");
            // raw keeps the start of the over-long line, cut to raw's size less the terminator,
            // while data stays empty.
            EXPECT_EQ(std::string(p.reply.raw), line.substr(0, sizeof p.reply.raw - 1));
        } else {
            EXPECT_EQ(ret, 1);
            EXPECT_EQ(p.reply.status, AGI_STATUS_SUCCESS);
            // The value fits the line, but data is cut to its own size less the terminator.
            EXPECT_EQ(std::string(p.reply.data), value.substr(0, sizeof p.reply.data - 1));
        }
        EXPECT_EQ(AGITool_sendcmd(&p.chan, &p.reply, "%s", second_cmd.c_str()), 2);
        EXPECT_STREQ(p.reply.data, "second");
        EXPECT_EQ(AGITool_sendcmd(&p.chan, &p.reply, "NOOP\n"), 3);
        EXPECT_STREQ(p.reply.data, "third");
        // Exactly three commands were written; the over-long reply made the library neither resend
        // nor skip one.
        EXPECT_EQ(p.written(), "GET VARIABLE LONG\n" + second_cmd + "NOOP\n");
    }
}

// "result=" counts only as the first field after the code, "endpos=" only
// as a field of its own outside the value in parentheses; a value that
// holds either word is data and nothing else.
TEST(AgiReplyStatus, ResultAndEndposOnlyWhereTheyBelong) {
    // endpos is preset to -7, so a row expecting -7 proves the parser left the field untouched.
    struct Case {
        const char* line;
        int ret;
        const char* result;
        const char* data;
        int endpos;  // -7: left as it was
    };
    // Worked rows: "result=endpos=5" keeps the whole token as result and returns 0 since no digit
    // leads it; the 510 line's text becomes data with no field read; after "(a)" ends the value at
    // the first ")", the " endpos=5)" behind it leaves endpos alone.
    const std::vector<Case> cases = {
        {"200 result=1 (result=5)\n", 1, "1", "result=5", -7},
        {"200 (result=5)\n", -1, "-1", "result=5", -7},
        {"200 ok result=5\n", -1, "-1", "", -7},
        {"200 result=1 (x endpos=5)\n", 1, "1", "x endpos=5", -7},
        {"200 result=1 (a) endpos=5)\n", 1, "1", "a", -7},
        {"200 result=1 (open endpos=5\n", 1, "1", "open endpos=5", -7},
        {"200 result=1 xendpos=5\n", 1, "1", "", -7},
        {"200 result=endpos=5\n", 0, "endpos=5", "", -7},
        {"510 endpos=5 result=3\n", -1, "-1", "endpos=5 result=3", -7},
        {"200 result=0 endpos=800\n", 0, "0", "", 800},
        {"200 result=-1 (timeout) endpos=1234\n", -1, "-1", "timeout", 1234},
        {"200 result=35 (dtmf) endpos=16000\r\n", 35, "35", "dtmf", 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        MemChannel m(c.line);
        m.reply.endpos = -7;
        EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), c.ret);
        EXPECT_STREQ(m.reply.result, c.result);
        EXPECT_STREQ(m.reply.data, c.data);
        EXPECT_EQ(m.reply.endpos, c.endpos);
    }
}

// AGITool_ParseReply parses one line with no stream behind it, returns the code and reports
// through cont whether more lines belong to the reply.
TEST(AgiReplyStatus, ParserAloneKnowsHangupAndOverLongLines) {
    AGIReply r{};
    // -1 is neither 0 nor 1, so a cont left unwritten would show.
    int cont = -1;
    EXPECT_EQ(AGITool_ParseReply(&r, "HANGUP\n", &cont), 500);
    EXPECT_EQ(r.status, AGI_STATUS_HANGUP);
    EXPECT_STREQ(r.data, "");
    EXPECT_EQ(cont, 0);
    EXPECT_STREQ(r.raw, "HANGUP\n");

    const std::string fits = "200 result=1 (" + std::string(4080, 'x') + ")\n";  // 4095 and the newline
    EXPECT_EQ(AGITool_ParseReply(&r, fits.c_str(), &cont), 200);
    EXPECT_EQ(r.status, AGI_STATUS_SUCCESS);
    // 14 + 4081 + 1 makes 4096 bytes before the newline, one past the limit: code 500, empty data
    // and result "-1".
    const std::string over = "200 result=1 (" + std::string(4081, 'x') + ")\n";
    EXPECT_EQ(AGITool_ParseReply(&r, over.c_str(), &cont), 500);
    EXPECT_EQ(r.status, AGI_STATUS_LINE_TOO_LONG);
    EXPECT_STREQ(r.data, "");
    EXPECT_STREQ(r.result, "-1");
}

// Over network AGI Asterisk writes "HANGUP" into the stream whenever the
// caller hangs up and still answers every command: the line is noted and
// the command reads the reply behind it. Over pipes it is the reply.
TEST(AgiReplyStatus, HangupLineIsANoticeOnNetworkChannels) {
    // notice is the expected chan.hangup_notice after the first command; next_ret is the second
    // command's return.
    struct Case {
        const char* name;
        std::string env, replies;
        int ret;
        AGIReplyStatus status;
        int notice;
        int next_ret;  // the second command's result
    };
    // agi_network: yes in the environment block marks a network channel, which turns a HANGUP line
    // into a notice.
    const std::string net = "agi_network: yes\nagi_network_script: callrouter\n\n";
    // Two notice lines still leave hangup_notice at 1, and " HANGUP \r" counts after trimming;
    // "HANGUPS" is an ordinary reply of status OTHER, so the second command reads "200 result=7".
    const std::vector<Case> cases = {
        {"pipes: HANGUP is the reply", "\n", "HANGUP\n200 result=1 (door1)\n200 result=7\n", -1,
         AGI_STATUS_HANGUP, 0, 1},
        {"network: the reply behind the notice", net, "HANGUP\n200 result=1 (door1)\n200 result=7\n", 1,
         AGI_STATUS_SUCCESS, 1, 7},
        {"network: CR LF, blanks, two notices", net,
         " HANGUP \r\nHANGUP\n200 result=1 (door1)\n200 result=7\n", 1, AGI_STATUS_SUCCESS, 1, 7},
        {"network: the stream ends after the notice", net, "HANGUP\n", -1, AGI_STATUS_END_OF_INPUT, 1, -1},
        {"network: no notice", net, "200 result=1 (door1)\n200 result=7\n", 1, AGI_STATUS_SUCCESS, 0, 7},
        {"network: HANGUPS is no notice", net, "HANGUPS\n200 result=7\n", -1, AGI_STATUS_OTHER, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemChannel m(c.replies, c.env);
        EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "GET VARIABLE EXTEN\n"), c.ret);
        EXPECT_EQ(m.reply.status, c.status);
        EXPECT_EQ(m.chan.hangup_notice, c.notice);
        // On pipes the second command reads the door1 reply left behind HANGUP; on network
        // channels it reads result=7, or gets -1 once the stream has ended.
        EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "SET VARIABLE A \"b\"\n"), c.next_ret);
    }
}

// A reply without endpos= leaves the earlier endpos in place, while raw is replaced by each new
// line.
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
    // data holds the text of the opening "520-" line, not the usage lines after it.
    EXPECT_STREQ(m.reply.data, "Invalid command syntax.  Proper usage follows:");
    // The next command reads its own reply, not a usage line.
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), 1);
    EXPECT_EQ(m.reply.code, 200);
    EXPECT_STREQ(m.reply.data, "next");
}

// The stream ends before the closing "520 " line: the command returns with code 520 instead of
// waiting, and the next command sees end of input with code 500.
TEST(AgiReply, EndOfInputInsideUsageReplyEndsTheWait) {
    MemChannel m("520-Invalid command syntax.  Proper usage follows:\nUsage: x\n");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "GET VARIABLE\n"), -1);
    EXPECT_EQ(m.reply.code, 520);
    EXPECT_STREQ(m.reply.result, "-1");
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "NOOP\n"), -1);
    EXPECT_EQ(m.reply.code, 500);
}

// Two NUL lines are skipped and the third read is parsed. With four, the fifth read is the "fifth"
// reply, consumed unparsed, so the next command reads "ok"; with five, "fifth" is left for the
// next command.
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
        // A marker in raw proves that the out-of-step result does not overwrite it.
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
    // A "520-" line sets cont to 1; a "200 " line ends the reply with cont 0.
    EXPECT_EQ(AGITool_ParseReply(&r, "520-Invalid command syntax.\n", &cont), 520);
    EXPECT_EQ(cont, 1);
    EXPECT_EQ(AGITool_ParseReply(&r, "200 result=1 (v)\n", &cont), 200);
    EXPECT_EQ(cont, 0);
}

// The block ends at the first bare newline; agi_after behind it is never read and looks up as "".
TEST(AgiEnvironment, ReadsTheBlockUpToTheBareNewline) {
    MemChannel m("", "agi_request: first\nagi_uniqueid: abc\n\nagi_after: no\n");
    // Each line is added at the front, so the last one read, agi_uniqueid, comes first.
    AGIListItem* e = m.chan.env;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "agi_uniqueid");
    EXPECT_STREQ(e->value, "abc");
    ASSERT_NE(e->next, nullptr);
    EXPECT_STREQ(e->next->name, "agi_request");
    EXPECT_STREQ(e->next->value, "first");
    EXPECT_EQ(e->next->next, nullptr);
    EXPECT_STREQ(AGITool_ListGetVal(m.chan.env, "agi_after"), "");
    // A missing name yields "", not null.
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

// Each row feeds one environment block and looks up one key; tmpdir must keep its default whatever
// the block holds.
TEST(AgiEnvironment, EdgeLines) {
    struct Case {
        const char* name;
        std::string block;
        const char* key;
        const char* value;
    };
    // The 1023 bytes fill one read; the rest of that line, "agi_x: tail", is then read and parsed
    // as a line of its own.
    const std::string long_piece(1023, 'a');
    // Worked rows: "agi_x: \n" keeps "\n" as the value, while " v \r\n" is trimmed to "v"; a
    // "\r\n" line is not the bare newline, so the block goes on; names keep their blanks.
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

// Both helpers return the reply's result; the output shows the exact command text, with the value
// in double quotes.
TEST(AgiVariables, SetAndGetWriteExactLines) {
    MemChannel m("200 result=1\n200 result=1 (a (b) c)\n");
    EXPECT_EQ(AGITool_set_variable(&m.chan, &m.reply, "VEMO_RESULT", "OK"), 1);
    EXPECT_EQ(AGITool_get_variable(&m.chan, &m.reply, "EXTEN"), 1);
    EXPECT_STREQ(m.reply.data, "a (b");
    EXPECT_EQ(m.written(), "SET VARIABLE VEMO_RESULT \"OK\"\nGET VARIABLE EXTEN\n");
}

// get_variable2 copies the reply's data into the caller's buffer cut to size less one and returns
// the result: 60 bytes arrive, and 39 are kept.
TEST(AgiVariables, GetVariable2CutsToTheFieldSize) {
    const std::string sixty(60, 'x');
    MemChannel m("200 result=1 (" + sixty + ")\n200 result=0\n510 Invalid or unknown command\n");
    char field[40];
    // The '#' fill shows that a terminator is always written; without one, the string would run
    // into the fill.
    memset(field, '#', sizeof field);
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "V", field, 40), 1);
    EXPECT_EQ(std::string(field), std::string(39, 'x'));
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "UNSET", field, 40), 0);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "ERR", field, 40), -1);
    // On an error reply, the field receives the error text.
    EXPECT_STREQ(field, "Invalid or unknown command");
    // No reply at all: the cleared data.
    EXPECT_EQ(AGITool_get_variable2(&m.chan, &m.reply, "GONE", field, 40), -1);
    EXPECT_STREQ(field, "");
}

// A CR or LF in the value would put two lines on the wire; such calls write nothing and return 0
// with code 500 and result "-1".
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
    // %c with 0 puts a NUL into the formatted command; that command is not written either.
    EXPECT_EQ(AGITool_sendcmd(&m.chan, &m.reply, "SET VARIABLE V \"%c\"\n", 0), 0);
    EXPECT_EQ(m.written(), "");
    // Long arguments are written whole.
    const std::string big(5000, 'b');
    MemChannel m2("200 result=1\n");
    // 5000 bytes exceed a 4096-byte line, yet the command goes out whole.
    EXPECT_EQ(AGITool_set_variable(&m2.chan, &m2.reply, "V", big.c_str()), 1);
    EXPECT_EQ(m2.written(), "SET VARIABLE V \"" + big + "\"\n");
}

// A pipe with no reader and SIGPIPE ignored: the write fails with EPIPE, and set_variable returns
// 0 with code 500.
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

// The return values match the index of the last character kept: 2 for "abc", 0 for "a" and -1 for
// the empty string; a lone blank stays, returning 0.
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
    // Null is accepted and returns 0.
    EXPECT_EQ(strim(nullptr), 0);
    EXPECT_EQ(FileExists("/"), 1);
    EXPECT_EQ(FileExists("/nonexistent/vemo"), 0);
}

// ListAddItem returns the new head; a repeated name goes in front, so lookups find its latest
// value.
TEST(AgiLists, AddGetDestroy) {
    AGIListItem* l = nullptr;
    l = AGITool_ListAddItem(l, "a", "1");
    // An item with null name and value is accepted and passed over by lookups.
    l = AGITool_ListAddItem(l, nullptr, nullptr);
    l = AGITool_ListAddItem(l, "a", "2");
    EXPECT_STREQ(AGITool_ListGetVal(l, "a"), "2");
    // Names compare case-sensitively.
    EXPECT_STREQ(AGITool_ListGetVal(l, "A"), "");
    EXPECT_EQ(l->next->name, nullptr);
    AGITool_ListDestroy(l);
}
