// vemo-call: plays Asterisk for one callrouter step, so an installer can
// check a building's configuration without placing a real call. It starts
// callrouter with the step and its arguments, sends an AGI environment,
// answers every command as Asterisk would (channel variables from the
// command line), and prints the whole exchange and the outcome.
//
//   vemo-call [options] STEP [ARGS...]
//     --caller NUM        CALLERID(num), the calling device's SIP user name
//     --exten NUM         EXTEN, the dialled number
//     --transfer CHANNEL  BLINDTRANSFER
//     --apartment ID      VEMO_APARTMENT_ID (for nextcall)
//     --priority P        VEMO_PRIORITY (for nextcall)
//     --var NAME=VALUE    any other channel variable (repeatable)
//     --socket PATH       the database server's unix socket (MYSQL_UNIX_PORT)
//     --program PATH      the callrouter to run
//     --wrap "CMD ARGS"   run callrouter under CMD (valgrind, say)
//     --fastagi HOST:PORT send the step to callrouter's FastAGI server there
//                         instead of starting callrouter
//     --quiet             print only the variables that were set
//
// Exit status: 0 when callrouter ended normally with status 0, else 1.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "agi_peer.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: vemo-call [--caller NUM] [--exten NUM] [--transfer CHANNEL] [--apartment ID]\n"
            "                 [--priority P] [--var NAME=VALUE]... [--socket PATH] [--program PATH]\n"
            "                 [--wrap \"CMD ARGS\"] [--fastagi HOST:PORT] [--quiet] STEP [ARGS...]\n"
            "  STEP is firstcall, nextcall or callanswered (callanswered CALLS_ID CHANNEL)\n");
}

std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

// callrouter beside this tool (build tree or bin/), else the AGI folder.
std::string default_program() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir = dir.substr(0, dir.find_last_of('/'));
        for (const char* rel : {"/callrouter", "/../callrouter/callrouter"}) {
            std::string p = dir + rel;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
    }
    const char* agi = "/usr/share/asterisk/agi-bin/callrouter";
    if (access(agi, X_OK) == 0) return agi;
    return find_in_path("callrouter");
}

std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    AgiRunOptions o;
    std::string program, wrap;
    bool quiet = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string opt = argv[i];
        if (opt == "--quiet") {
            quiet = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        std::string val = argv[++i];
        if (opt == "--caller")
            o.variables["CALLERID(num)"] = val;
        else if (opt == "--exten")
            o.variables["EXTEN"] = val;
        else if (opt == "--transfer")
            o.variables["BLINDTRANSFER"] = val;
        else if (opt == "--apartment")
            o.variables["VEMO_APARTMENT_ID"] = val;
        else if (opt == "--priority")
            o.variables["VEMO_PRIORITY"] = val;
        else if (opt == "--var") {
            size_t eq = val.find('=');
            if (eq == std::string::npos) {
                usage();
                return 2;
            }
            o.variables[val.substr(0, eq)] = val.substr(eq + 1);
        } else if (opt == "--socket")
            o.process_env.push_back("MYSQL_UNIX_PORT=" + val);
        else if (opt == "--program")
            program = val;
        else if (opt == "--wrap")
            wrap = val;
        else if (opt == "--fastagi")
            o.fastagi = val;
        else {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    if (program.empty()) program = default_program();
    std::vector<std::string> step_args(argv + i, argv + argc);

    std::vector<std::string> words;
    std::stringstream ws(wrap);
    for (std::string w; ws >> w;) words.push_back(w);
    if (!words.empty()) {
        o.program = find_in_path(words[0]);
        o.args.assign(words.begin() + 1, words.end());
        o.args.push_back(program);
    } else {
        o.program = program;
    }
    o.args.insert(o.args.end(), step_args.begin(), step_args.end());
    o.timeout_seconds = words.empty() ? 20 : 300;

    // The environment block Asterisk would send for this call.
    auto var = [&](const char* name, const char* dflt) {
        auto it = o.variables.find(name);
        return it == o.variables.end() ? std::string(dflt) : it->second;
    };
    o.env_block = {
        {"agi_request", "callrouter"},
        {"agi_channel", "SIP/" + var("CALLERID(num)", "unknown") + "-00000001"},
        {"agi_language", "de"},
        {"agi_type", "SIP"},
        {"agi_uniqueid", "1765540000.1"},
        {"agi_version", "20.5.0"},
        {"agi_callerid", var("CALLERID(num)", "unknown")},
        {"agi_calleridname", "unknown"},
        {"agi_callingpres", "0"},
        {"agi_callingani2", "0"},
        {"agi_callington", "0"},
        {"agi_callingtns", "0"},
        {"agi_dnid", var("EXTEN", "unknown")},
        {"agi_rdnis", "unknown"},
        {"agi_context", "vemo"},
        {"agi_extension", var("EXTEN", "s")},
        {"agi_priority", "1"},
        {"agi_enhanced", "0.0"},
        {"agi_accountcode", ""},
        {"agi_threadid", "140245837866752"},
    };
    if (!o.fastagi.empty()) {
        o.env_block[0].second = "agi://" + o.fastagi + "/callrouter";
        o.env_block.insert(o.env_block.begin(),
                           {{"agi_network", "yes"}, {"agi_network_script", "callrouter"}});
    }
    for (size_t k = 0; k < step_args.size(); ++k) {
        o.env_block.emplace_back("agi_arg_" + std::to_string(k + 1), step_args[k]);
    }

    AgiRunResult r = run_agi(o);

    if (!quiet) {
        printf("callrouter");
        for (const auto& a : step_args) printf(" %s", a.c_str());
        printf("\n");
        for (const auto& v : o.variables)
            printf("  channel: %s = %s\n", v.first.c_str(), show(v.second).c_str());
        printf("  asterisk > environment block of %zu lines, then a blank line\n", o.env_block.size());
        for (size_t k = 0; k < r.commands.size(); ++k) {
            printf("  callrouter > %s\n", show(r.commands[k]).c_str());
            std::string reply = k < r.replies.size() ? r.replies[k] : "";
            if (!reply.empty() && reply.back() == '\n') reply.pop_back();
            printf("  asterisk   > %s\n", show(reply).c_str());
        }
        printf("variables set:\n");
    }
    for (const auto& s : r.sets)
        printf("%s%s=%s\n", quiet ? "" : "  ", s.first.c_str(), show(s.second).c_str());
    if (!quiet) {
        std::string res = r.last("VEMO_RESULT");
        if (res == "OK") {
            printf("outcome: dial %s for %s s (priority %s)\n", r.last("VEMO_DIALSTRING").c_str(),
                   r.last("VEMO_RING_TIME").c_str(), r.last("VEMO_PRIORITY").c_str());
        } else if (res == "NEXTPRIO") {
            printf("outcome: skip priority %s, run nextcall\n", r.last("VEMO_PRIORITY").c_str());
        } else if (res == "DM") {
            printf("outcome: door-module call, dial %s for %s s, caller shown as %s\n",
                   r.last("VEMO_DIALSTRING").c_str(), r.last("VEMO_RING_TIME").c_str(),
                   r.last("VEMO_CALLER_NAME").c_str());
        } else if (step_args[0] == "callanswered") {
            // It only writes the call log, so there is no decision to show.
            std::string id = step_args.size() > 1 ? step_args[1] : "";
            if (id == "0")
                printf("outcome: call-log id 0, nothing is recorded\n");
            else
                printf("outcome: who answered goes into call-log row %s, if there is one\n", id.c_str());
        } else if (res == "ERROR") {
            printf("outcome: ERROR (nothing to dial)\n");
        } else {
            printf("outcome: no VEMO_RESULT set\n");
        }
    }
    if (r.timed_out) fprintf(stderr, "vemo-call: callrouter did not finish in time\n");
    if (!o.fastagi.empty() && !r.exited && !r.timed_out)
        fprintf(stderr, "vemo-call: no FastAGI server answers at %s\n", o.fastagi.c_str());
    else if (!r.exited)
        fprintf(stderr, "vemo-call: callrouter ended by signal %d\n", r.term_signal);
    else if (r.exit_status != 0)
        fprintf(stderr, "vemo-call: callrouter exited with status %d\n", r.exit_status);
    return (r.exited && r.exit_status == 0 && !r.timed_out) ? 0 : 1;
}
