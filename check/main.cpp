// vemo-check: tells the installer which flat will not ring, which device
// cannot register and which generated file will be wrong, and why.
//
//   vemo-check [--socket PATH] [--dialplan FILE] [--json]
//
// One line per finding on standard output, then a count; --json prints a
// JSON array instead. Exit status: 0 no error (warnings allowed), 1 at
// least one error, 2 the database or the dialplan could not be read (or
// the arguments were wrong).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "building_check.h"
#include "db.h"

namespace {

void usage(FILE* to) {
    fprintf(to,
            "usage: vemo-check [--socket PATH] [--dialplan FILE] [--json]\n"
            "  Checks the building configured in the vemo database.\n"
            "  --socket PATH    the database server's unix socket\n"
            "  --dialplan FILE  Asterisk's extensions.conf: check the contexts the account templates name\n"
            "  --json           the findings as a JSON array\n"
            "Exit status: 0 no error, 1 errors found, 2 the database could not be read.\n");
}

}  // namespace

int main(int argc, char** argv) {
    CheckOptions options;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if ((a == "--socket" || a == "--dialplan") && i + 1 < argc) {
            if (a == "--socket")
                setenv("MYSQL_UNIX_PORT", argv[++i], 1);
            else
                options.dialplan = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--socket" || a == "--dialplan") {
            fprintf(stderr, "vemo-check: %s needs a value\n", a.c_str());
            return 2;
        } else {
            fprintf(stderr, "vemo-check: unknown argument \"%s\"\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (!options.dialplan.empty()) {
        std::string error;
        if (dialplan_contexts(options.dialplan, &options.contexts, &error) != 0) {
            fprintf(stderr, "vemo-check: %s\n", error.c_str());
            return 2;
        }
    }

    const int opened = db_open();
    if (opened != DB_OPEN_OK) {
        fprintf(stderr, "vemo-check: cannot connect to the database: %s\n", db_open_error(opened));
        db_close();
        return 2;
    }
    Building building;
    const int loaded = load_building(&building);
    db_close();
    if (loaded != 0) return 2;

    const std::vector<Finding> findings = check_building(building, options);
    size_t errors = 0, warnings = 0;
    for (const Finding& f : findings) ++(f.severity == SEVERITY_ERROR ? errors : warnings);
    if (json) {
        fputs(findings_json(findings).c_str(), stdout);
    } else {
        for (const Finding& f : findings) printf("%s\n", finding_line(f).c_str());
        printf("%zu error%s, %zu warning%s\n", errors, errors == 1 ? "" : "s", warnings,
               warnings == 1 ? "" : "s");
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "vemo-check: cannot write the report: %s\n", strerror(errno));
        _exit(2);
    }
    // The building's memory is left to the system: freeing a large
    // building's million strings one by one takes longer than the check.
    _exit(errors ? 1 : 0);
}
