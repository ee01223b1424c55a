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

#include <stddef.h>
#include <time.h>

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
extern int agi_hung_up;      // 1 once a command got no reply: Asterisk closed the channel

// Working state of assemble_dial_strings: the three dial texts grow item by
// item in step, so the n-th SIP channel, Local channel and device belong to
// the same telephone.
extern std::string ds_dial;     // "SIP/u1&SIP/u2..." for VEMO_DIALSTRING
extern std::string ds_local;    // "Local/10000@sipout&..." for VEMO_DIALSTRING_LOCAL
extern std::string ds_devices;  // "u1&u2..." for VEMO_DEVICES
extern int ds_local_number;     // Local number of the next device appended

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

// Reads a channel variable into a VAR_FIELD-sized field: at most 39
// characters, an unset variable as "". A read that gets no reply sets
// agi_hung_up.
std::string read_channel_variable(const char* name);

// Sets a channel variable; its reply is not examined beyond noting a
// closed channel in agi_hung_up.
void set_channel_variable(const char* name, const std::string& value);

// ---- Apartment routing ----

// Which step turns a routing row into dial strings; the two differ in how
// a failed account lookup is read and in "NEXTPRIO".
enum RoutingRules {
    RULES_FIRSTCALL = 1,
    RULES_NEXTCALL = 2,
};

// 1 when `id` is a plain decimal number (digits only, not empty): the only
// form in which an apartment id may enter a statement without quotes.
int is_plain_number(const std::string& id);

// Turns one routing row (priority, sip_accounts, ring_time) into the
// "OK" variables, or, under the first-call rules for a concierge caller
// whose routing would ring only the concierge, into "NEXTPRIO". An
// apartment id that is not a plain number finds no account at all.
void assemble_dial_strings(const std::vector<std::string>& routing, const std::string& apartment_id,
                           int rules);

// Appends one telephone to the three dial texts and returns 0. A user name
// holding a line break or NUL is not dialled (Asterisk would refuse the
// whole dial string, or it would be cut at the NUL): it is left out with a
// message on standard error, and -1 returned.
int append_device(const std::string& username);

// True when `value` may go into a dial string; otherwise says so on
// standard error, naming `what`.
bool dialable(const std::string& value, const char* what);

// Appends the concierge station when exactly one door module's name begins
// with "Concierge" (and its user name is dialable). Returns 0 when it
// appended, -1 otherwise.
int substitute_concierge();

// Routes the call to `contact_number` over the one active PSTN line with
// priority "999". Returns 0 when the "OK" variables were set, -1 (nothing
// set) without exactly one active line.
int dial_contact_number(const std::string& contact_number);

// ---- Steps ----

// Writes the call-log time stamp, 14 digits, into `out` of `size` bytes
// (20 are enough for every year up to 9999). Returns 0, or -1 when the
// text did not fit (`out` then holds "").
int format_time_stamp(const struct tm& t, char* out, size_t size);

// The priority after `last_priority` (a VEMO_PRIORITY value), read as atoi
// reads it; values beyond int saturate rather than wrap.
long long next_priority(const std::string& last_priority);

// The peer of an answering channel's name (SIP/211-0000002a: 211). Returns
// -1, leaving `peer` alone, when the name has no text before its first "-"
// or no "/" piece after the technology.
int channel_peer(const std::string& channel, std::string& peer);

// The three steps, dispatched by callrouter_main once the database is open.
void first_call();
void next_call();
void call_answered(const char* calls_id, const char* channel);

#endif
