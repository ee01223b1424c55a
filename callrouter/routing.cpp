// Apartment routing: one call_routings row becomes the dial strings of the
// telephones it names, and an apartment whose routings are exhausted can be
// forwarded to its outside contact number over the PSTN line.
#include <stdio.h>

#include "callrouter.h"
#include "templates.h"

int is_plain_number(const std::string& id) {
    if (id.empty()) return 0;
    for (char c : id) {
        if (c < '0' || c > '9') return 0;
    }
    return 1;
}

bool dialable(const std::string& value, const char* what) {
    if (!holds_line_break(value)) return true;
    fprintf(stderr, "callrouter: %s \"%s\" holds a line break or NUL: not dialled\n", what,
            printable(value).c_str());
    return false;
}

int append_device(DialStrings& ds, const std::string& username) {
    if (!dialable(username, "user name")) return -1;
    if (!ds.dial.empty()) ds.dial += "&";
    ds.dial += "SIP/" + username;

    if (!ds.local.empty()) ds.local += "&";
    ds.local += "Local/" + std::to_string(ds.next_local) + "@sipout";
    ds.next_local += 1000;

    if (!ds.devices.empty()) ds.devices += "&";
    ds.devices += username;
    return 0;
}

int substitute_concierge(DialStrings& ds) {
    std::vector<std::string> row;
    if (lookup_single_row("select username from door_modules where name Like 'Concierge%'", row) != DB_ROW)
        return -1;
    return append_device(ds, row[0]);
}

// Looks up one entry of a routing among the apartment's telephones.
static int lookup_account(const std::string& entry, const std::string& apartment_id,
                          std::vector<std::string>& row) {
    // The id stands bare in this statement; anything but digits would be
    // read by the server as SQL, so it never gets that far.
    if (!is_plain_number(apartment_id)) return DB_QUERY_FAILED;
    return lookup_single_row(
        sql("select username, active from sip_accounts where name='?' and apartment_id=?",
            {entry, apartment_id}),
        row);
}

void assemble_dial_strings(const std::vector<std::string>& routing, const std::string& apartment_id,
                           int rules, int caller_type) {
    const std::string& priority = routing[0];
    const std::string& accounts = routing[1];
    const std::string& ring_time = routing[2];

    DialStrings ds;
    int accounts_found = 0;
    int concierge_added = 0;
    const bool first = rules == RULES_FIRSTCALL;

    std::vector<std::string> entries;
    split(accounts, ",", entries);
    for (std::string& entry : entries) {
        trim(entry);
        std::vector<std::string> row;
        switch (lookup_account(entry, apartment_id, row)) {
            case DB_QUERY_FAILED:
                break;
            case DB_NO_RESULT:
                if (first) substitute_concierge(ds);
                break;
            case DB_ROW:
                if (first) ++accounts_found;
                if (row[1] == "1") append_device(ds, row[0]);
                break;
            case DB_ROW_UNREADABLE:
                if (!first) substitute_concierge(ds);
                break;
            default:  // no account of that name, or several: the concierge answers for it
                if (substitute_concierge(ds) == 0 && first) ++concierge_added;
                break;
        }
    }

    // Lookups cut off by a lost connection would route a part of the
    // priority, or the concierge in place of phones that exist: the step
    // ends with ERROR instead, which ends the call.
    if (db_lost()) return;
    if (first && accounts_found == 0 && concierge_added >= 1 && caller_type == CALLER_CONCIERGE) {
        // The concierge would only ring itself: let the dialplan go on to
        // the next priority straight away.
        set_channel_variable("VEMO_PRIORITY", priority);
        set_channel_variable("VEMO_RESULT", "NEXTPRIO");
        return;
    }
    set_channel_variable("VEMO_DIALSTRING", ds.dial);
    set_channel_variable("VEMO_DIALSTRING_LOCAL", ds.local);
    set_channel_variable("VEMO_DEVICES", ds.devices);
    set_channel_variable("VEMO_RING_TIME", ring_time);
    set_channel_variable("VEMO_PRIORITY", priority);
    set_channel_variable("VEMO_RESULT", "OK");
}

int dial_contact_number(const std::string& contact_number) {
    std::vector<std::string> line;
    if (lookup_single_row("select username from pstn_line where active='1'", line) != DB_ROW) return -1;
    if (!dialable(contact_number, "contact number") || !dialable(line[0], "PSTN line")) return -1;
    set_channel_variable("VEMO_DIALSTRING", "SIP/" + contact_number + "@" + line[0]);
    set_channel_variable("VEMO_DIALSTRING_LOCAL", "");
    set_channel_variable("VEMO_DEVICES", "");
    set_channel_variable("VEMO_RING_TIME", "120");
    // 999 lies above the last priority that may still enter the contact
    // stage, so the number is dialled at most once per call.
    set_channel_variable("VEMO_PRIORITY", "999");
    set_channel_variable("VEMO_RESULT", "OK");
    return 0;
}
