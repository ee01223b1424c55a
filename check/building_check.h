// vemo-check: reads a building's configuration from the database and tells
// which call will fail, which device cannot register and which generated
// file will be wrong, before a resident finds out.
//
// The building is read once (load_building) and judged in memory
// (check_building): every rule is a function of the rows, the file system
// (where the generated files go) and, if given, the Asterisk dialplan.
#ifndef VEMO_BUILDING_CHECK_H
#define VEMO_BUILDING_CHECK_H

#include <string>
#include <vector>

// ---- What the database holds ----

struct Apartment {
    std::string id, name, caller_number, contact_number, contact_number_use;
};

struct Routing {
    std::string apartment_id, priority, sip_accounts, ring_time;
    bool apartment_id_null = false, priority_null = false, ring_time_null = false;
    long long priority_number = 0;  // `priority` read as a number
};

// The three tables of SIP accounts.
enum AccountTable { DOOR_MODULES, PSTN_LINE, SIP_ACCOUNTS };
const char* table_name(AccountTable t);  // "door_modules", ...

// A row of door_modules, pstn_line or sip_accounts; the columns a table
// does not have stay empty.
struct Account {
    AccountTable table = SIP_ACCOUNTS;
    std::string username, name, apartment_id, password, device_type;
    bool configured = false;  // sipconfgen writes its section (every door module, active lines and phones)
    bool rung = false;        // a routing that names it rings it (door modules; phones with active '1')
};

struct Template {
    std::string description, data, dest;
    bool null_value = false;  // template_data or filename_dest NULL
};

struct LanSettings {
    std::string dhcp, address, subnetmask, gateway, dnsserver, dnsserver2, wanaddress;
};

struct Building {
    std::vector<Apartment> apartments;    // by id
    std::vector<Routing> routings;        // as stored
    std::vector<Account> accounts;        // door modules and PSTN lines by username, then the phones
    std::vector<Template> templates;      // by description
    std::vector<LanSettings> lan1;        // the rows of LAN 1 (one expected)
    std::vector<std::string> concierges;  // usernames the concierge lookup finds
};

// Reads the building on `conn`. Returns 0, or -1 when a statement fails
// (standard error says which and why).
int load_building(Building* b);

// ---- Findings ----

enum Severity {
    SEVERITY_ERROR,    // a call fails, a device cannot register, a file is not written or unsafe
    SEVERITY_WARNING,  // works, but probably not as meant
};

struct Finding {
    Severity severity;
    std::string table;    // the table the row is in
    std::string row;      // which row: "id 3 (21)", "username 1101", ...
    std::string code;     // short stable name of the rule, for other tools
    std::string message;  // the fault and its consequence, in plain words
};

struct CheckOptions {
    // Asterisk's dialplan (extensions.conf) and the contexts it defines
    // (dialplan_contexts); an empty path: contexts not checked.
    std::string dialplan;
    std::vector<std::string> contexts;
};

// Judges the building.
std::vector<Finding> check_building(const Building& b, const CheckOptions& options);

// ---- Reporting ----

const char* severity_name(Severity s);

// One line: "error: apartments id 3 (21): ... [no-first-step]".
std::string finding_line(const Finding& f);

// The findings as a JSON array of objects (severity, table, row, code,
// message), one object per line.
std::string findings_json(const std::vector<Finding>& findings);

// ---- Dialplan ----

// Contexts that the dialplan at `path` defines, following #include and
// #tryinclude (relative to the including file). Templates "[name](!)" are
// no contexts. Returns 0, or -1 with `error` set when the file (or an
// #include, not a #tryinclude) cannot be read.
int dialplan_contexts(const std::string& path, std::vector<std::string>* contexts, std::string* error);

// The contexts that "context=" lines of a channel configuration text name
// (also "context => name"); comments and placeholders left out.
std::vector<std::string> template_contexts(const std::string& text);

#endif
