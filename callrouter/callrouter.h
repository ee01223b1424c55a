// callrouter: the AGI program that Asterisk's dialplan runs at each step of
// a call through the intercom ("firstcall", "nextcall", "callanswered").
// A run reads the AGI environment, opens its own database connection,
// carries out its step, reports every decision through channel variables
// (VEMO_RESULT, VEMO_DIALSTRING, ...) and exits with status 0.
//
// What lives as long as the run is the AGI channel (agi_chan, agi_reply,
// agi_hung_up, below) and the database connection (`conn`, db.h); every
// other value is handed from function to function.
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

// Kinds of caller, found by the first-call step and handed to its routing.
enum CallerType {
    CALLER_UNKNOWN = 0,
    CALLER_DOOR_MODULE = 1,
    CALLER_SIP_ACCOUNT = 2,
    CALLER_CONCIERGE = 3,
};

// ---- The run's AGI channel ----

// One of each per thread: the FastAGI server serves each call on a thread
// of its own.
extern thread_local AGIChannel agi_chan;  // the run's AGI channel
extern thread_local AGIReply agi_reply;   // the reply record of every command of the run
extern thread_local int agi_hung_up;      // 1 once a reply said the caller is gone

// ---- Shared helpers ----

// Removes every byte of value 1 to 32 at both ends; bytes of 33 and above
// (all of 128 and above included) stay. Ends at the first NUL.
std::string& trim(std::string& s);

// Appends every maximal run of characters not in `delims` to `out`, in
// order; no empty pieces. `out` is not cleared.
void split(const std::string& text, const char* delims, std::vector<std::string>& out);

// Runs `stmt` as a single-row lookup (DbLookupStatus); on DB_ROW `cols`
// holds the row's columns.
int lookup_single_row(const std::string& stmt, std::vector<std::string>& cols);

// Reads a channel variable into a VAR_FIELD-sized field: at most 39
// characters, an unset variable as "". A read whose reply says the caller
// is gone (end of input, HANGUP, a dead channel, ...) gives "" and sets
// agi_hung_up.
std::string read_channel_variable(const char* name);

// Sets a channel variable; its reply is not examined beyond noting in
// agi_hung_up that the caller is gone.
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

// The dial texts of one routing. They grow item by item in step, so the
// n-th SIP channel, Local channel and device belong to the same telephone.
struct DialStrings {
    std::string dial;        // "SIP/u1&SIP/u2..." for VEMO_DIALSTRING
    std::string local;       // "Local/10000@sipout&..." for VEMO_DIALSTRING_LOCAL
    std::string devices;     // "u1&u2..." for VEMO_DEVICES
    int next_local = 10000;  // Local number of the next device appended
};

// Turns one routing row (priority, sip_accounts, ring_time) into the
// "OK" variables, or, under the first-call rules for a concierge caller
// (`caller_type` CALLER_CONCIERGE) whose routing would ring only the
// concierge, into "NEXTPRIO". An apartment id that is not a plain number
// finds no account at all.
void assemble_dial_strings(const std::vector<std::string>& routing, const std::string& apartment_id,
                           int rules, int caller_type);

// Appends one telephone to the three dial texts and returns 0. A user name
// holding a line break or NUL is not dialled (Asterisk would refuse the
// whole dial string, or it would be cut at the NUL): it is left out with a
// message on standard error, and -1 returned.
int append_device(DialStrings& ds, const std::string& username);

// True when `value` may go into a dial string; otherwise says so on
// standard error, naming `what`.
bool dialable(const std::string& value, const char* what);

// Appends the concierge station when exactly one door module's name begins
// with "Concierge" (and its user name is dialable). Returns 0 when it
// appended, -1 otherwise.
int substitute_concierge(DialStrings& ds);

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

// How strictly a channel name "TECH/peer-suffix" is read.
enum PeerRule {
    // A blind transfer's channel: exactly two pieces at "-", the first
    // exactly two at "/". Anything else is not taken, and the caller number
    // stays as Asterisk gave it.
    PEER_EXACT,
    // An answering channel: the first piece at "-", of that the second
    // piece at "/"; further pieces are ignored (SIP/my-phone-0000002a gives
    // my), as somebody did answer and is to be recorded.
    PEER_FIRST_PIECES,
};

// The peer of a channel name (SIP/211-0000002a: 211) read by `rule`.
// Returns -1, leaving `peer` alone, when the name does not give one.
int channel_peer(const std::string& channel, std::string& peer, PeerRule rule = PEER_FIRST_PIECES);

// The three steps, dispatched by run_step once the database is open.
void first_call();
void next_call();
void call_answered(const char* calls_id, const char* channel);

// ---- One run ----

// Carries out `step` ("firstcall", "nextcall", "callanswered" with its two
// arguments; anything else does nothing) on agi_chan, its environment
// read, once db_open (or the server's connection) gave `opened`
// (DbOpenStatus). The same for a process started by Asterisk and for a
// call to the FastAGI server.
void run_step(int opened, const char* step, const char* arg2, const char* arg3);

#endif
