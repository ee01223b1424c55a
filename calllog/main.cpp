// vemo-log: the recent calls of the building, newest first.
//
//   vemo-log [--flat NUMBER] [--since DATE] [--unanswered] [--limit N]
//            [--csv | --json] [--socket PATH]
//
// Exit status: 0 the log was printed, 2 it could not be read (or the
// arguments were wrong).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "call_log.h"
#include "db.h"

namespace {

void usage(FILE* to) {
    fprintf(to,
            "usage: vemo-log [--flat NUMBER] [--since DATE] [--unanswered] [--limit N] [--csv | --json]\n"
            "                [--socket PATH]\n"
            "  Lists the calls of the vemo call log, newest first.\n"
            "  --flat NUMBER   only calls to the flat called by NUMBER\n"
            "  --since DATE    only calls from DATE on: 2026-12-07, 2026-12-07 09:05 or 2026-12-07 09:05:03\n"
            "  --unanswered    only calls nobody answered\n"
            "  --limit N       at most N calls (default 50; 0: all)\n"
            "  --csv, --json   CSV (RFC 4180) or a JSON array instead of the table\n"
            "  --socket PATH   the database server's unix socket\n");
}

bool parse_limit(const char* text, unsigned long* limit) {
    // Only 1 to 9 digits pass, so strtoul cannot overflow (at most 999999999), and "-1" or "ten"
    // are refused rather than read as a number.
    if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 9) return false;
    *limit = strtoul(text, nullptr, 10);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CallLogQuery q;
    CallLogFormat format = FORMAT_TABLE;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value matches its own branch only when a value follows. Otherwise
        // it falls through to the "needs a value" branch below.
        const bool has_value = i + 1 < argc;
        if (a == "--unanswered") {
            q.unanswered = true;
        } else if (a == "--csv" || a == "--json") {
            const CallLogFormat wanted = a == "--csv" ? FORMAT_CSV : FORMAT_JSON;
            // Repeating the same format is accepted; only mixing --csv and --json is refused.
            if (format != FORMAT_TABLE && format != wanted) {
                fprintf(stderr, "vemo-log: --csv and --json exclude each other\n");
                return 2;
            }
            format = wanted;
        } else if (a == "--flat" && has_value) {
            // An empty number is refused because an empty `flat` means no filter and would list
            // every call.
            q.flat = argv[++i];
            if (q.flat.empty()) {
                fprintf(stderr, "vemo-log: --flat takes the number by which the flat is called\n");
                return 2;
            }
        } else if (a == "--since" && has_value) {
            if (!parse_since(argv[++i], &q.since)) {
                fprintf(stderr,
                        "vemo-log: \"%s\" is no date (2026-12-07, 2026-12-07 09:05 or 2026-12-07 09:05:03)\n",
                        argv[i]);
                return 2;
            }
        } else if (a == "--limit" && has_value) {
            if (!parse_limit(argv[++i], &q.limit)) {
                fprintf(stderr, "vemo-log: --limit takes a number of calls, not \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (a == "--socket" && has_value) {
            // The value is set before db_open so the client library takes the socket from
            // MYSQL_UNIX_PORT; when --socket is given more than once, the last one wins.
            setenv("MYSQL_UNIX_PORT", argv[++i], 1);
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (!has_value && (a == "--flat" || a == "--since" || a == "--limit" || a == "--socket")) {
            fprintf(stderr, "vemo-log: %s needs a value\n", a.c_str());
            return 2;
        } else {
            fprintf(stderr, "vemo-log: unknown argument \"%s\"\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }

    const int opened = db_open();
    if (opened != DB_OPEN_OK) {
        fprintf(stderr, "vemo-log: cannot connect to the database: %s\n", db_open_error(opened));
        db_close();
        return 2;
    }
    std::vector<Call> calls;
    const int read = read_call_log(q, &calls);
    // The connection is closed before formatting. A read error still exits 2 with nothing on
    // standard output, since read_call_log has already said why.
    db_close();
    if (read != 0) return 2;
    const std::string out = format_calls(calls, format);
    // fflush makes a write error of buffered output, such as a closed pipe or a full disk, show up
    // here, so the program exits 2 instead of 0.
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
        fprintf(stderr, "vemo-log: cannot write the log: %s\n", strerror(errno));
        return 2;
    }
    return 0;
}
