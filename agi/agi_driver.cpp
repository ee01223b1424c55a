// A small AGI program that runs one library function, for driving the
// library through real pipes from the tests:
//
//   agi_driver [-s name=value]... function [argument]...
//
// -s replaces a library setting (put in front of the defaults). Arguments
// are passed in order; "<null>" stands for a null text. After the function
// the driver reports through three more commands, so the other end sees the
// outcome: SET VARIABLE DRIVER_RETURN "<return value>",
// SET VARIABLE DRIVER_DATA "<reply data>" and
// SET VARIABLE DRIVER_STATUS "<name of the reply's status>".
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "agitool.h"

namespace {

// "<null>" becomes a null pointer; any other argument is passed on as the argv string itself.
const char* txt(char* a) { return strcmp(a, "<null>") == 0 ? nullptr : a; }

// strtol in base 10 with no error check: "abc" gives 0 and "12x" gives 12.
int num(const char* a) { return static_cast<int>(strtol(a, nullptr, 10)); }

// One table row: nargs must match the count of arguments after the function name exactly, and run
// gets a pointer to the first of them.
struct Function {
    const char* name;
    int nargs;
    int (*run)(AGIChannel*, AGIReply*, char**);
};

// main searches this table by name in order. On a duplicate name the last match would win, because
// the loop does not stop at the first.
const Function functions[] = {
    {"answer", 0, [](AGIChannel* c, AGIReply* r, char**) { return AGITool_answer(c, r); }},
    {"autohangup", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_autohangup(c, r, num(a[0])); }},
    {"exec", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_exec(c, r, txt(a[0]), txt(a[1])); }},
    {"get_data", 3,
     [](AGIChannel* c, AGIReply* r, char** a) {
         return AGITool_get_data(c, r, txt(a[0]), num(a[1]), num(a[2]));
     }},
    {"hangup", 1, [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_hangup(c, r, txt(a[0])); }},
    {"receive_char", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_receive_char(c, r, num(a[0])); }},
    {"say_digits", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_say_digits(c, r, txt(a[0]), txt(a[1])); }},
    {"say_phonetic", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_say_phonetic(c, r, txt(a[0]), txt(a[1])); }},
    {"say_number", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_say_number(c, r, num(a[0]), txt(a[1])); }},
    {"say_time", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_say_time(c, r, num(a[0]), txt(a[1])); }},
    {"send_image", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_send_image(c, r, txt(a[0])); }},
    {"send_text", 1, [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_send_text(c, r, txt(a[0])); }},
    {"set_callerid", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_set_callerid(c, r, txt(a[0])); }},
    {"set_context", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_set_context(c, r, txt(a[0])); }},
    {"set_extension", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_set_extension(c, r, txt(a[0])); }},
    {"set_priority", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_set_priority(c, r, num(a[0])); }},
    {"stream_file", 3,
     [](AGIChannel* c, AGIReply* r, char** a) {
         return AGITool_stream_file(c, r, txt(a[0]), txt(a[1]), num(a[2]));
     }},
    {"tdd_mode", 1, [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_tdd_mode(c, r, txt(a[0])); }},
    {"verbose", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_verbose(c, r, txt(a[0]), num(a[1])); }},
    {"wait_for_digit", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_wait_for_digit(c, r, num(a[0])); }},
    {"database_put", 3,
     [](AGIChannel* c, AGIReply* r, char** a) {
         return AGITool_database_put(c, r, txt(a[0]), txt(a[1]), txt(a[2]));
     }},
    {"database_get", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_database_get(c, r, txt(a[0]), txt(a[1])); }},
    {"database_del", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_database_del(c, r, txt(a[0]), txt(a[1])); }},
    {"noop", 0, [](AGIChannel* c, AGIReply* r, char**) { return AGITool_noop(c, r); }},
    {"set_music", 2,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_set_music(c, r, num(a[0]), txt(a[1])); }},
    {"channel_status", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_channel_status(c, r, txt(a[0])); }},
    {"record_file", 7,
     [](AGIChannel* c, AGIReply* r, char** a) {
         // The seven arguments are file, format and escape as text, then timeout, beep, silence
         // and offset as numbers.
         return AGITool_record_file(c, r, txt(a[0]), txt(a[1]), txt(a[2]), num(a[3]), num(a[4]), num(a[5]),
                                    num(a[6]));
     }},
    {"database_deltree", 2,
     [](AGIChannel* c, AGIReply* r, char** a) {
         return AGITool_database_deltree(c, r, txt(a[0]), txt(a[1]));
     }},
    {"exec_goto", 3,
     [](AGIChannel* c, AGIReply* r, char** a) {
         return AGITool_exec_goto(c, r, txt(a[0]), txt(a[1]), txt(a[2]));
     }},
    {"exec_absolutetimeout", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_exec_absolutetimeout(c, r, num(a[0])); }},
    {"exec_setlanguage", 1,
     [](AGIChannel* c, AGIReply* r, char** a) { return AGITool_exec_setlanguage(c, r, txt(a[0])); }},
    {"exec_dial", 5,
     [](AGIChannel* c, AGIReply* r, char** a) {
         // The five arguments are tech, resource and peer as text, then the ring timeout and the
         // limit as numbers.
         return AGITool_exec_dial(c, r, txt(a[0]), txt(a[1]), txt(a[2]), num(a[3]), num(a[4]));
     }},
    {"text2wav", 3,
     [](AGIChannel* c, AGIReply* r, char** a) {
         return AGITool_text2wav(c, r, txt(a[0]), txt(a[1]), num(a[2]));
     }},
};

}  // namespace

// Exits with 2 on bad usage and with 0 otherwise, even when the function fails; the outcome is
// reported only through the three SET VARIABLE commands.
int main(int argc, char** argv) {
    // Asterisk starts its AGI programs with default signal handling; the
    // test that starts us may have SIGPIPE ignored.
    signal(SIGPIPE, SIG_DFL);

    AGIChannel chan;
    // Reads the environment block from stdin and installs the default settings. It must run before
    // the -s loop so that overrides go in front of the defaults and ListGetVal finds them first.
    AGITool_Init(&chan);

    // Options are taken in pairs. With argv "agi_driver -s tmpdir=/x noop", i ends at 3. A
    // trailing "-s" with no value fails the i + 1 < argc test and is then looked up as a function
    // name.
    int i = 1;
    while (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
        char* eq = strchr(argv[i + 1], '=');
        if (eq) {
            *eq = '\0';
            chan.settings = AGITool_ListAddItem(chan.settings, argv[i + 1], eq + 1);
        }
        i += 2;
    }
    const Function* f = nullptr;
    if (i < argc) {
        for (const Function& g : functions) {
            if (strcmp(g.name, argv[i]) == 0) f = &g;
        }
    }
    // argc - i - 1 counts the arguments after the name; for "agi_driver get_data f 5000 4", argc
    // is 5 and i is 1, giving 3.
    if (!f || argc - i - 1 != f->nargs) {
        fprintf(stderr, "agi_driver: unknown function or wrong number of arguments\n");
        // Nothing has been written to stdout on this path, so the other end receives no command at
        // all.
        AGITool_Destroy(&chan);
        return 2;
    }

    AGIReply reply;
    // Zeroed so that data is empty if the function returns without an exchange; text2wav with
    // empty text returns 1 before sending anything.
    memset(&reply, 0, sizeof reply);
    int ret = f->run(&chan, &reply, argv + i + 1);

    // A separate reply keeps the three report exchanges from overwriting the data and status that
    // are being reported.
    AGIReply report;
    memset(&report, 0, sizeof report);
    char num_text[32];
    // 32 bytes hold any decimal int with its sign and terminator.
    snprintf(num_text, sizeof num_text, "%d", ret);
    AGITool_set_variable(&chan, &report, "DRIVER_RETURN", num_text);
    AGITool_set_variable(&chan, &report, "DRIVER_DATA", reply.data);
    // The status comes from the function's reply, not from the report exchanges.
    AGITool_set_variable(&chan, &report, "DRIVER_STATUS", AGITool_status_name(AGITool_reply_status(&reply)));
    AGITool_Destroy(&chan);
    return 0;
}
