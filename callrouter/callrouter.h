// callrouter: the AGI program that Asterisk's dialplan runs at each step of
// a call through the intercom ("firstcall", "nextcall", "callanswered").
// A run reads the AGI environment, opens its own database connection,
// carries out its step, reports every decision through channel variables
// (VEMO_RESULT, VEMO_DIALSTRING, ...) and exits with status 0.
//
// Process-wide state lives here, one instance each; reset_callrouter()
// brings it back to its start values.
#ifndef VEMO_CALLROUTER_H
#define VEMO_CALLROUTER_H

#include <string>
#include <vector>

#include "agitool.h"
#include "db.h"

// Channel-variable values are read into fields of this size: at most 39
// characters survive.
constexpr int VAR_FIELD = 40;

// Kinds of caller, set by the first-call step and read by its routing.
enum CallerType {
    CALLER_UNKNOWN = 0,
    CALLER_DOOR_MODULE = 1,
    CALLER_SIP_ACCOUNT = 2,
    CALLER_CONCIERGE = 3,
};

extern std::string stmt;     // the SQL statement being composed
extern int caller_type;      // CallerType of the current first call
extern AGIChannel agi_chan;  // the run's AGI channel
extern AGIReply agi_reply;   // the reply record of every command of the run

void reset_callrouter();

// ---- Entry ----

// Runs one call step as the program does: AGI start-up, connection,
// dispatch on argv[1], tear-down. Returns the exit status (always 0).
int callrouter_main(int argc, char** argv);

// ---- Shared helpers ----

// Removes every byte of value 1 to 32 at both ends; bytes of 33 and above
// (all of 128 and above included) stay. Ends at the first NUL.
std::string& trim(std::string& s);

// Appends every maximal run of characters not in `delims` to `out`, in
// order; no empty pieces. `out` is not cleared.
void split(const std::string& text, const char* delims, std::vector<std::string>& out);

// Runs the statement in `stmt` as a single-row lookup (DbLookupStatus);
// on DB_ROW `cols` holds the row's columns.
int lookup_single_row(std::vector<std::string>& cols);

// Reads a channel variable into a VAR_FIELD-sized field.
std::string read_channel_variable(const char* name);

// Sets a channel variable; its reply is not examined.
void set_channel_variable(const char* name, const std::string& value);

// ---- Steps ----

void first_call();
void next_call();
void call_answered(const char* calls_id, const char* channel);

#endif
