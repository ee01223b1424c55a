// The step after an unanswered ring: the apartment's routing of the next
// priority, else (once) its contact number.
#include <limits.h>
#include <stdlib.h>

#include "callrouter.h"

// The last priority read the way atoi reads it (leading blanks and a sign,
// digits up to the first other character, 0 without any), plus one. Values
// beyond the range of int saturate instead of wrapping around, so an absurd
// priority can never come back as a small one.
long long next_priority(const std::string& last_priority) {
    long v = strtol(last_priority.c_str(), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<long long>(v) + 1;
}

void next_call() {
    set_channel_variable("VEMO_RESULT", "ERROR");
    std::string apartment_id = read_channel_variable("VEMO_APARTMENT_ID");
    std::string last_priority = read_channel_variable("VEMO_PRIORITY");
    // Without its apartment and priority the step would route somebody
    // else's call.
    if (agi_hung_up) return;
    const long long next = next_priority(last_priority);

    std::vector<std::string> routing;
    int found = lookup_single_row(sql("select priority,sip_accounts,ring_time from call_routings where "
                                      "apartment_id='?' and priority='?'",
                                      {apartment_id, std::to_string(next)}),
                                  routing);
    if (found == DB_ROW) {
        assemble_dial_strings(routing, apartment_id, RULES_NEXTCALL, CALLER_UNKNOWN);
        return;
    }
    if (found != DB_ROW_COUNT) return;

    // The contact stage sets priority 999, above this limit: the step after
    // it ends the call instead of dialling the number again.
    if (next > 899) return;
    std::vector<std::string> row;
    if (lookup_single_row(sql("select contact_number from apartments where id='?' and contact_number_use='1'",
                              {apartment_id}),
                          row) != DB_ROW)
        return;
    if (row[0].empty()) return;
    dial_contact_number(row[0]);
}
