// Times the programs against the database the way they really run: each
// case is started as a process (AGI cases talk to an in-process Asterisk
// stand-in over pipes, so the peer costs next to nothing), the cases take
// turns round by round, and every figure is set against the floor case, a
// program that only connects to the same server and disconnects.
//
//   vemo-bench ROUNDS CASEFILE
//
// CASEFILE holds one case per line, fields separated by tabs:
//   name <TAB> NAME=VALUE;NAME=VALUE (channel variables, or -) <TAB> program [args...]
//        [<TAB> NAME=VALUE;NAME=VALUE (process environment, such as MYSQL_UNIX_PORT)]
// A program agi://HOST:PORT/callrouter sends the step to a running FastAGI
// server instead (its peak memory is the server's to report).
// The first case is the floor. Output: one line per case,
//   name median_ms p10_ms p90_ms peak_rss_kib ratio_to_floor rss_over_floor_kib
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agi_peer.h"

namespace {

struct Case {
    std::string name;
    AgiRunOptions opts;
    std::vector<double> ms;
    long rss = 0;
};

std::vector<std::string> split_on(const std::string& s, char c) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string piece;
    while (std::getline(ss, piece, c)) out.push_back(piece);
    return out;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROUNDS CASEFILE\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    std::ifstream in(argv[2]);
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto f = split_on(line, '\t');
        if (f.size() < 3) continue;
        Case c;
        c.name = f[0];
        if (f[1] != "-") {
            for (const auto& kv : split_on(f[1], ';')) {
                size_t eq = kv.find('=');
                if (eq != std::string::npos) c.opts.variables[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        }
        if (f.size() > 3) {
            for (const auto& kv : split_on(f[3], ';')) {
                if (!kv.empty()) c.opts.process_env.push_back(kv);
            }
        }
        auto words = split_on(f[2], ' ');
        // "agi://HOST:PORT/PROGRAM ARGS": the step goes to a FastAGI
        // server; PROGRAM's base name is the script it asks for.
        if (words[0].rfind("agi://", 0) == 0) {
            const std::string rest = words[0].substr(6);
            const size_t slash = rest.find('/');
            c.opts.fastagi = rest.substr(0, slash);
            c.opts.program = slash == std::string::npos ? "callrouter" : rest.substr(slash + 1);
        } else {
            c.opts.program = words[0];
        }
        c.opts.args.assign(words.begin() + 1, words.end());
        c.opts.timeout_seconds = 120;
        cases.push_back(c);
    }
    if (cases.empty()) return 2;

    // One warm-up round, not counted.
    for (auto& c : cases) run_agi(c.opts);
    for (int r = 0; r < rounds; ++r) {
        for (auto& c : cases) {
            AgiRunResult res = run_agi(c.opts);
            if (!res.exited || res.exit_status != 0 || res.timed_out) {
                fprintf(stderr, "%s: run failed (status %d, signal %d)\n", c.name.c_str(), res.exit_status,
                        res.term_signal);
                return 1;
            }
            c.ms.push_back(res.wall_seconds * 1000.0);
            c.rss = std::max(c.rss, res.max_rss_kib);
        }
    }
    const double floor_ms = quantile(cases[0].ms, 0.5);
    const long floor_rss = cases[0].rss;
    for (const auto& c : cases) {
        double med = quantile(c.ms, 0.5);
        printf("%s %.3f %.3f %.3f %ld %.2f %ld\n", c.name.c_str(), med, quantile(c.ms, 0.1),
               quantile(c.ms, 0.9), c.rss, floor_ms > 0 ? med / floor_ms : 0.0, c.rss - floor_rss);
    }
    return 0;
}
