// The AGI command set, driven through real pipes: agi_driver runs one
// library function under the fake Asterisk, which records the line that
// arrives and answers it. Text to speech runs the real text2wave.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agi_peer.h"
#include "agitool.h"
#include "run_cmd.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A prefix test: rfind with start position 0 can only match at the very beginning, so this is true
// exactly when the line begins with "SET VARIABLE DRIVER_". Those are the lines the driver uses to
// report the return value, data and status, kept apart from the commands under test.
bool is_report(const std::string& line) { return line.rfind("SET VARIABLE DRIVER_", 0) == 0; }

// Runs the driver; `answer` replies to every command except the driver's
// own report lines.
AgiRunResult drive(const std::vector<std::string>& args,
                   std::function<std::string(const std::string&)> answer,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    AgiRunOptions o;
    o.program = AGI_DRIVER_BIN;
    o.args = args;
    o.env_block = std::move(env);
    // Report lines never reach `answer`; they get an empty string here. So a test's answer
    // function sees only the commands of the function under test.
    o.responder = [answer](const std::string& line) {
        return is_report(line) ? std::string() : answer(line);
    };
    AgiRunResult r = run_agi(o);
    // A crash, a signal or a sanitizer report all end the driver otherwise.
    EXPECT_TRUE(r.exited && r.exit_status == 0) << "signal " << r.term_signal << " status " << r.exit_status;
    // The result is returned even after a failed expectation, so the caller's own checks still run
    // and report what arrived.
    return r;
}

// The command lines the function itself sent.
std::vector<std::string> sent(const AgiRunResult& r) {
    // Keeps the arrival order and drops every report line. What is left can be compared with a
    // whole expected vector, and any extra command fails the test.
    std::vector<std::string> v;
    for (const auto& c : r.commands) {
        if (!is_report(c)) v.push_back(c);
    }
    return v;
}

struct CommandCase {
    std::vector<std::string> args;  // function and its arguments
    // Compared as the whole list of sent lines; without its trailing newline.
    const char* line;               // the one line expected; null: nothing sent
    const char* reply;              // what Asterisk answers
    // Compared with the driver's DRIVER_RETURN report, written in decimal.
    int ret;
    const char* data;  // expected reply data; null: not checked
};

// Each case starts its own driver run, so no reply state carries from one case to the next.
void check_commands(const std::vector<CommandCase>& cases) {
    for (const auto& c : cases) {
        std::string label;
        // Each argument is cut to 40 characters, so the 300- and 1100-character arguments below do
        // not flood the trace.
        for (const auto& a : c.args) label += "[" + a.substr(0, 40) + "]";
        SCOPED_TRACE(label);
        // Every command of the case gets the same reply line.
        AgiRunResult r = drive(c.args, [&](const std::string&) { return std::string(c.reply); });
        if (c.line) {
            EXPECT_EQ(sent(r), std::vector<std::string>{c.line});
        } else {
            EXPECT_EQ(sent(r), std::vector<std::string>{});
        }
        EXPECT_EQ(r.last("DRIVER_RETURN"), std::to_string(c.ret));
        if (c.data) {
            EXPECT_EQ(r.last("DRIVER_DATA"), c.data);
        }
    }
}

// What a WAV file at `path` says about itself: its sample rate, 0 when it
// is missing or not a non-empty RIFF/WAVE file.
unsigned wav_rate(const std::string& path) {
    // Reads the canonical 44-byte RIFF/WAVE header. A shorter file fails the read and yields 0.
    std::ifstream f(path, std::ios::binary);
    unsigned char h[44];
    if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) return 0;
    // A file holding only the header has no samples and counts as empty.
    if (fs::file_size(path) <= sizeof h) return 0;
    // Bytes 24 to 27 hold the sample rate, little-endian. The last byte is widened to unsigned
    // first, so a high byte shifted by 24 cannot overflow int. Example: 40 1F 00 00 gives 0x1F40 =
    // 8000.
    return h[24] | (h[25] << 8) | (h[26] << 16) | (static_cast<unsigned>(h[27]) << 24);
}

}  // namespace

TEST(AgiCommandSet, EachPlainCommandWritesItsLineAndReturnsTheResult) {
    // A 510 reply returns -1 with its text as data. "result=1234 (timeout)" returns 1234 and
    // leaves "timeout" as data. Any non-zero set_music argument, -7 included, writes ON. The
    // percent signs in the VERBOSE text arrive unchanged, so the text is never used as a format.
    const std::vector<CommandCase> cases = {
        {{"answer"}, "ANSWER", "200 result=0\n", 0, nullptr},
        {{"answer"}, "ANSWER", "510 Invalid or unknown command\n", -1, "Invalid or unknown command"},
        {{"autohangup", "30"}, "SET AUTOHANGUP 30", "200 result=0\n", 0, nullptr},
        {{"exec", "Playback", "tt-monkeys"}, "EXEC Playback tt-monkeys", "200 result=0\n", 0, nullptr},
        {{"get_data", "bitte-waehlen", "5000", "4"},
         "GET DATA bitte-waehlen 5000 4",
         "200 result=1234 (timeout)\n",
         1234,
         "timeout"},
        {{"hangup", "SIP/101-00000002"}, "HANGUP SIP/101-00000002", "200 result=1\n", 1, nullptr},
        {{"receive_char", "2000"}, "RECEIVE CHAR 2000", "200 result=65\n", 65, nullptr},
        {{"say_digits", "0815", "#*"}, "SAY DIGITS 0815 \"#*\"", "200 result=0\n", 0, nullptr},
        {{"say_phonetic", "vemo", "#"}, "SAY PHONETIC vemo \"#\"", "200 result=35\n", 35, nullptr},
        {{"say_number", "-42", ""}, "SAY NUMBER -42 \"\"", "200 result=0\n", 0, nullptr},
        {{"say_time", "1765540000", "#"}, "SAY TIME 1765540000 \"#\"", "200 result=0\n", 0, nullptr},
        {{"send_image", "logo"}, "SEND IMAGE logo", "200 result=0\n", 0, nullptr},
        {{"send_text", "T\xc3\xbcr offen"}, "SEND TEXT \"T\xc3\xbcr offen\"", "200 result=0\n", 0, nullptr},
        {{"set_callerid", "0301234567"}, "SET CALLERID 0301234567", "200 result=1\n", 1, nullptr},
        {{"set_context", "from-door"}, "SET CONTEXT from-door", "200 result=0\n", 0, nullptr},
        {{"set_extension", "101"}, "SET EXTENSION 101", "200 result=0\n", 0, nullptr},
        {{"set_priority", "3"}, "SET PRIORITY 3", "200 result=0\n", 0, nullptr},
        {{"stream_file", "/var/lib/vemo/ding", "12", "800"},
         "STREAM FILE /var/lib/vemo/ding \"12\" 800",
         "200 result=0 endpos=16000\n",
         0,
         nullptr},
        {{"tdd_mode", "on"}, "TDD MODE on", "200 result=1\n", 1, nullptr},
        {{"verbose", "Anruf 100%s%n", "3"}, "VERBOSE \"Anruf 100%s%n\" 3", "200 result=1\n", 1, nullptr},
        {{"wait_for_digit", "-1"}, "WAIT FOR DIGIT -1", "200 result=49\n", 49, nullptr},
        {{"database_put", "vemo", "door1", "open"},
         "DATABASE PUT \"vemo\" \"door1\" \"open\"",
         "200 result=1\n",
         1,
         nullptr},
        {{"database_get", "vemo", "door1"},
         "DATABASE GET \"vemo\" \"door1\"",
         "200 result=1 (open)\n",
         1,
         "open"},
        {{"database_del", "vemo", "door1"}, "DATABASE DEL \"vemo\" \"door1\"", "200 result=1\n", 1, nullptr},
        {{"noop"}, "NOOP", "200 result=0\n", 0, nullptr},
        {{"set_music", "1", "default"}, "SET MUSIC ON default", "200 result=0\n", 0, nullptr},
        {{"set_music", "-7", "default"}, "SET MUSIC ON default", "200 result=0\n", 0, nullptr},
        {{"set_music", "0", "default"}, "SET MUSIC OFF default", "200 result=0\n", 0, nullptr},
    };
    check_commands(cases);
}

TEST(AgiCommandSet, ComposedCommandsBuildTheirLines) {
    // 1100 characters of tmpdir cannot fit the speech file name, which drives text2wav into its -1
    // path.
    const std::string long_name(300, 'n');
    const std::string long_dir(1100, 'd');
    // "RECORD FILE " is 12 characters, so the cut line keeps 242 of the 300 name characters. The
    // format, escape, timeout, offset, BEEP and s= parts all fall behind the cut.
    const std::string cut_line = ("RECORD FILE " + long_name).substr(0, 254);
    // The record_file arguments are file, format, escape, timeout, beep, silence and offset. In
    // the fourth case the negative silence and offset and the zero beep leave out all three
    // optional parts. The fifth shows that percent signs in the file name reach the line
    // literally.
    const std::vector<CommandCase> cases = {
        // RECORD FILE: optional parts always in the order offset, BEEP, s=.
        {{"record_file", "msg", "wav", "#", "5000", "1", "5", "0"},
         "RECORD FILE msg wav \"#\" 5000 BEEP s=5",
         "200 result=0 endpos=4000\n",
         0,
         nullptr},
        {{"record_file", "msg", "wav", "#", "5000", "1", "3", "800"},
         "RECORD FILE msg wav \"#\" 5000 800 BEEP s=3",
         "200 result=0\n",
         0,
         nullptr},
        {{"record_file", "msg", "wav", "#", "5000", "0", "2", "0"},
         "RECORD FILE msg wav \"#\" 5000 s=2",
         "200 result=0\n",
         0,
         nullptr},
        {{"record_file", "msg", "gsm", "", "-1", "0", "-1", "-5"},
         "RECORD FILE msg gsm \"\" -1",
         "200 result=-1\n",
         -1,
         nullptr},
        {{"record_file", "100%d%s%n", "wav", "", "0", "0", "0", "0"},
         "RECORD FILE 100%d%s%n wav \"\" 0",
         "200 result=0\n",
         0,
         nullptr},
        {{"record_file", long_name, "wav", "#", "5000", "1", "5", "800"},
         cut_line.c_str(),
         "200 result=0\n",
         0,
         nullptr},
        // Goto: missing leading parts disappear, a missing middle leaves its bars.
        {{"exec_goto", "<null>", "<null>", "1"}, "EXEC Goto 1", "200 result=0\n", 0, nullptr},
        {{"exec_goto", "<null>", "101", "1"}, "EXEC Goto 101|1", "200 result=0\n", 0, nullptr},
        {{"exec_goto", "from-door", "<null>", "1"}, "EXEC Goto from-door||1", "200 result=0\n", 0, nullptr},
        {{"exec_goto", "from-door", "101", "s"}, "EXEC Goto from-door|101|s", "200 result=0\n", 0, nullptr},
        {{"database_deltree", "vemo", ""}, "DATABASE DELTREE \"vemo\"", "200 result=1\n", 1, nullptr},
        {{"database_deltree", "vemo", "<null>"}, "DATABASE DELTREE \"vemo\"", "200 result=1\n", 1, nullptr},
        {{"database_deltree", "vemo", "doors"},
         "DATABASE DELTREE \"vemo\" \"doors\"",
         "200 result=1\n",
         1,
         nullptr},
        {{"exec_setlanguage", "<null>"}, "EXEC SetLanguage en", "200 result=0\n", 0, nullptr},
        {{"exec_setlanguage", "de"}, "EXEC SetLanguage de", "200 result=0\n", 0, nullptr},
        {{"exec_absolutetimeout", "3600"}, "EXEC AbsoluteTimeout 3600", "200 result=0\n", 0, nullptr},
        {{"exec_absolutetimeout", "-2147483648"},
         "EXEC AbsoluteTimeout -2147483648",
         "200 result=0\n",
         0,
         nullptr},
        {{"exec_dial", "SIP", "101", "door-gw", "30", "3600000"},
         "EXEC Dial SIP/101@door-gw|30|L(3600000:80000:20000)",
         "200 result=0\n",
         0,
         nullptr},
        // Speech that cannot start sends nothing.
        {{"text2wav", "", "#", "0"}, nullptr, "200 result=0\n", 1, nullptr},
        {{"-s", "tmpdir=" + long_dir, "text2wav", "Hallo", "#", "0"}, nullptr, "200 result=0\n", -1, nullptr},
    };
    check_commands(cases);
}

TEST(AgiCommandSet, ChannelStatusDescribesEveryStatus) {
    // Each case names the channel, the reply the fake Asterisk gives, the expected return value
    // and the expected DRIVER_DATA text.
    struct Case {
        std::string channel;
        const char* reply;
        int ret;
        std::string data;
    };
    const std::string ch = "SIP/101-0000000a";
    // Codes 0 to 9 each have their own text. Any other result, such as 12, gives "Unknown result:
    // 12". A result of -1 and a 510 reply both give -1 with "There is no channel that matches".
    // The last case shows that the channel name is copied into that text, not used as a format.
    const std::vector<Case> cases = {
        {ch, "200 result=0\n", 0, "Channel is down and available"},
        {ch, "200 result=1\n", 1, "Channel is down, but reserved"},
        {ch, "200 result=2\n", 2, "Channel is off hook"},
        {ch, "200 result=3\n", 3, "Digits (or equivalent) have been dialed"},
        {ch, "200 result=4\n", 4, "Line is ringing"},
        {ch, "200 result=5\n", 5, "Remote end is ringing"},
        {ch, "200 result=6\n", 6, "Line is up"},
        {ch, "200 result=7\n", 7, "Line is busy"},
        {ch, "200 result=8\n", 8, "Digits (or equivalent) have been dialed while offhook"},
        {ch, "200 result=9\n", 9, "Channel has detected an incoming call and is waiting for ring"},
        {ch, "200 result=12\n", 12, "Unknown result: 12"},
        {ch, "200 result=-1\n", -1, "There is no channel that matches SIP/101-0000000a"},
        {ch, "510 Invalid or unknown command\n", -1, "There is no channel that matches SIP/101-0000000a"},
        {"SIP/%s%n", "200 result=-1\n", -1, "There is no channel that matches SIP/%s%n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        AgiRunResult r =
            drive({"channel_status", c.channel}, [&](const std::string&) { return std::string(c.reply); });
        EXPECT_EQ(sent(r), std::vector<std::string>{"CHANNEL STATUS " + c.channel});
        EXPECT_EQ(r.last("DRIVER_RETURN"), std::to_string(c.ret));
        EXPECT_EQ(r.last("DRIVER_DATA"), c.data);
    }
}

// A line that cannot be written makes sendcmd return 0; as a status that
// would read "down and available".
TEST(AgiCommandSet, ChannelStatusOfAnUnsendableNameIsNoChannel) {
    AgiRunResult r =
        drive({"channel_status", "SIP/a\nHANGUP"}, [](const std::string&) { return "200 result=0\n"; });
    // The embedded newline keeps the whole command from being written. So the fake Asterisk never
    // sees a second line "HANGUP".
    EXPECT_EQ(sent(r), std::vector<std::string>{});
    EXPECT_EQ(r.last("DRIVER_RETURN"), "-1");
}

// The reply's status as the program sees it behind real pipes; the driver
// reports its name. The line too long is dropped whole: the reports after
// it still get their own replies.
TEST(AgiCommandSet, ReplyStatusThroughTheFakeAsterisk) {
    struct Case {
        std::string reply;
        int ret;
        std::string data;
        const char* status;
    };
    // The 520 block is read to its closing line, and the data is the first line's text. The HANGUP
    // line gives -1 and empty data, because without agi_network in the environment it is a reply,
    // not a notice. 10000 characters are far above the 4095-byte limit, so that line is dropped
    // whole with empty data.
    const std::vector<Case> cases = {
        {"200 result=1 (open)\n", 1, "open", "success"},
        {"510 Invalid or unknown command\n", -1, "Invalid or unknown command", "invalid command"},
        {"511 Command Not Permitted on a dead channel\n", -1, "Command Not Permitted on a dead channel",
         "dead channel"},
        {"520-Invalid command syntax.  Proper usage follows:\n"
         "Usage: DATABASE GET <family> <key>\n"
         "520 End of proper usage.\n",
         -1, "Invalid command syntax.  Proper usage follows:", "usage"},
        {"HANGUP\n", -1, "", "hangup"},
        {"200 result=1 (" + std::string(10000, 'x') + ")\n", -1, "", "line too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        AgiRunResult r =
            drive({"database_get", "vemo", "door1"}, [&](const std::string&) { return c.reply; });
        EXPECT_EQ(sent(r), std::vector<std::string>{"DATABASE GET \"vemo\" \"door1\""});
        EXPECT_EQ(r.last("DRIVER_RETURN"), std::to_string(c.ret));
        EXPECT_EQ(r.last("DRIVER_DATA"), c.data);
        EXPECT_EQ(r.last("DRIVER_STATUS"), c.status);
    }
}

TEST(AgiSpeechCommand, OrdinaryPiecesVerbatimOthersQuoted) {
    struct Case {
        const char* program;
        int rate;
        const char* base;
        const char* expected;
    };
    // Pieces holding ';', blanks or a quote are put in single quotes, and ".wav" is added outside
    // the quotes. A single quote inside becomes '\'' (close, escaped quote, reopen). An empty
    // program becomes the word ''.
    const std::vector<Case> cases = {
        {"text2wave", 8000, "/tmp//txt2wav_1765540000.1",
         "text2wave -F 8000 -o /tmp//txt2wav_1765540000.1.wav"},
        {"text2wave", 16000, "/tmp//txt2wav_1;touch /tmp/x",
         "text2wave -F 16000 -o '/tmp//txt2wav_1;touch /tmp/x'.wav"},
        {"/opt/my tts", 8000, "/tmp//txt2wav_a'b", "'/opt/my tts' -F 8000 -o '/tmp//txt2wav_a'\\''b'.wav"},
        {"", 8000, "/tmp//txt2wav_", "'' -F 8000 -o /tmp//txt2wav_.wav"},
    };
    for (const auto& c : cases) {
        char buf[2048];
        EXPECT_EQ(AGITool_SpeechCommand(buf, sizeof buf, c.program, c.rate, c.base), 0);
        EXPECT_STREQ(buf, c.expected);
    }
    // Both commands are longer than 23 characters plus the NUL. Even the shortest, "text2wave -F
    // 8000 -o /tmp//txt2wav_1.wav", is 41 characters, so each call must report -1.
    char small[24];
    EXPECT_EQ(AGITool_SpeechCommand(small, sizeof small, "text2wave", 8000, "/tmp//txt2wav_1"), -1);
    EXPECT_EQ(AGITool_SpeechCommand(small, sizeof small, "text2wave", 8000, "x'y"), -1);
}

// The real shell must hand every quoted piece over as the one word it was.
TEST(AgiSpeechCommand, ShellSeesEachPieceAsOneLiteralWord) {
    // Each piece holds something a shell would split, expand, glob or run: blanks and a tab,
    // quotes, $() and backticks, a backslash, * ~ ! and $HOME.
    const std::vector<std::string> pieces = {
        "1765540000.1", "1;echo y", "$(id)", "`id`", "a b\tc", "a'b",  "'",
        "''",           "\\n",      "*",     "~",    "!x",     "a\"b", "$HOME",
    };
    for (const auto& p : pieces) {
        SCOPED_TRACE(p);
        char cmd[2048];
        // /bin/echo as the program makes the shell print its words back. The printed words can
        // then be compared with the pieces.
        ASSERT_EQ(AGITool_SpeechCommand(cmd, sizeof cmd, "/bin/echo", 8000, p.c_str()), 0);
        const CmdResult r = run_cmd({"/bin/sh", "-c", cmd});
        ASSERT_EQ(r.status, 0) << r.err;
        // echo joins its arguments with single spaces. Any splitting, expansion or globbing of the
        // piece would therefore change this output.
        EXPECT_EQ(r.out, "-F 8000 -o " + p + ".wav\n");
    }
}

TEST(AgiTextToSpeech, SpeaksARealWavThatIsGoneAfterwards) {
    struct Case {
        const char* rate;
        unsigned expected_rate;
    };
    // A rate of 0 must fall back to 8000 Hz; 16000 must be passed through.
    const std::vector<Case> cases = {{"0", 8000}, {"16000", 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string base = dir.path + "/txt2wav_1765540000.1";
        unsigned rate_seen = 0;
        AgiRunResult r = drive({"-s", "tmpdir=" + dir.path, "text2wav", "Die Tuer ist offen.", "#", c.rate},
                               [&](const std::string& line) {
                                   // The WAV file is inspected while STREAM FILE is being
                                   // answered, since the library removes it once the reply is in.
                                   if (line.rfind("STREAM FILE ", 0) == 0)
                                       rate_seen = wav_rate(base + ".wav");
                                   return std::string("200 result=0 endpos=9600\n");
                               });
        // STREAM FILE names the file without its .wav extension.
        EXPECT_EQ(sent(r), std::vector<std::string>{"STREAM FILE " + base + " \"#\" 0"});
        EXPECT_EQ(rate_seen, c.expected_rate);
        EXPECT_EQ(r.last("DRIVER_RETURN"), "0");
        // An empty directory proves the WAV file was removed after playing.
        EXPECT_TRUE(dir.empty());
    }
}

// The unique id comes from Asterisk and goes into a shell command: whatever
// it holds, it stays part of the file name.
TEST(AgiTextToSpeech, UniqueIdNeverRunsAsACommand) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string d = dir.path;
    struct Case {
        std::string uid;
        bool speech;  // the file name is usable, so speech must work
    };
    // The first four ids hold the path of `d`, so slashes, and name a directory that does not
    // exist. No WAV file can be written there, but nothing may be created either. The last id has
    // no slash, so its file name is usable despite the metacharacters.
    const std::vector<Case> cases = {
        {"1;touch " + d + "/pwned1", false}, {"$(touch " + d + "/pwned2)", false},
        {"`touch " + d + "/pwned3`", false}, {"x'; touch " + d + "/pwned4; '", false},
        {"1.2 $HOME;|&<>'\"\\*?~", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const std::string base = d + "/txt2wav_" + c.uid;
        bool wav_seen = false;
        AgiRunResult r = drive({"-s", "tmpdir=" + d, "text2wav", "Hallo.", "", "0"},
                               [&](const std::string& line) {
                                   if (line.rfind("STREAM FILE ", 0) == 0)
                                       wav_seen = wav_rate(base + ".wav") == 8000;
                                   return std::string("200 result=0 endpos=9600\n");
                               },
                               {{"agi_request", "agi_driver"}, {"agi_uniqueid", c.uid}});
        // STREAM FILE goes out even when no WAV file could be written, since the speech program's
        // exit status is not looked at.
        EXPECT_EQ(sent(r), std::vector<std::string>{"STREAM FILE " + base + " \"\" 0"});
        EXPECT_EQ(wav_seen, c.speech);
        // An empty directory shows that none of the touch commands ran and that any WAV file was
        // removed.
        EXPECT_TRUE(dir.empty()) << "something was created in " << d;
    }
}

// A speech program that fails, dies before reading the text or prints to
// its standard output must neither kill the caller nor put lines on the
// AGI channel; STREAM FILE still goes out and its result is returned.
TEST(AgiTextToSpeech, MisbehavingSpeechProgramCannotDisturbTheChannel) {
    const std::string big(70000, 'x');  // more than a pipe holds
    struct Case {
        const char* program;
        std::string text;
    };
    // The missing program cannot read the 70000 bytes. Writing them must end without a SIGPIPE
    // death and without blocking forever. /bin/echo prints to its standard output, which must not
    // reach the channel as a command line.
    const std::vector<Case> cases = {
        {"/nonexistent/text2wave", big},
        {"/bin/echo", "Hallo."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        AgiRunResult r = drive({"-s", "tmpdir=" + dir.path, "-s",
                                std::string("festival_text2wave=") + c.program, "text2wav", c.text, "#", "0"},
                               [](const std::string&) { return std::string("200 result=-1 endpos=0\n"); });
        // Only the STREAM FILE line may arrive. Any echo output that reached the channel would
        // show up here as an extra command.
        EXPECT_EQ(sent(r),
                  std::vector<std::string>{"STREAM FILE " + dir.path + "/txt2wav_1765540000.1 \"#\" 0"});
        EXPECT_EQ(r.last("DRIVER_RETURN"), "-1");
        EXPECT_TRUE(dir.empty());
    }
}
