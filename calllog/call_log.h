// vemo-log: the call log (`calls`) for the operator: who rang which flat
// when, and who answered. Rows are read newest first, filtered in the
// statement itself, and printed as a table, CSV or JSON.
#ifndef VEMO_CALL_LOG_H
#define VEMO_CALL_LOG_H

#include <string>
#include <vector>

struct CallLogQuery {
    std::string flat;   // caller number of the flat called; empty: every call
    std::string since;  // 14-digit local time stamp; empty: from the start
    bool unanswered = false;
    unsigned long limit = 50;  // 0: no limit
};

struct Call {
    std::string id, datetime, caller, caller_name, called, called_name, answered, answered_name;
};

// "2026-12-07", "2026-12-07 09:05", "2026-12-07 09:05:03" (or with "T"
// between date and time) as the 14-digit time stamp that `calls` stores.
// Returns false when the text is no such date and time.
bool parse_since(const std::string& text, std::string* stamp);

// The statement for `q`; the values are quoted.
std::string call_log_statement(const CallLogQuery& q);

// Runs the statement on `conn`. Returns 0, or -1 after saying on standard
// error why the log could not be read.
int read_call_log(const CallLogQuery& q, std::vector<Call>* calls);

// A stored 14-digit time stamp as "2026-12-07 09:05:03"; any other text as
// it stands.
std::string display_time(const std::string& stamp);

enum CallLogFormat { FORMAT_TABLE, FORMAT_CSV, FORMAT_JSON };

std::string format_calls(const std::vector<Call>& calls, CallLogFormat format);

#endif
