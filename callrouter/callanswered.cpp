// Completes the call-log row of an answered call with who answered it.
#include "callrouter.h"

// The peer of a channel name: SIP/211-0000002a gives 211. Returns -1 when
// the name has no such part.
int channel_peer(const std::string& channel, std::string& peer) {
    std::vector<std::string> pieces;
    split(channel, "-", pieces);
    if (pieces.empty()) return -1;
    std::vector<std::string> parts;
    split(pieces[0], "/", parts);
    if (parts.size() < 2) return -1;
    peer = parts[1];
    return 0;
}

void call_answered(const char* calls_id_arg, const char* channel_arg) {
    // Both arguments are kept whole: a cut id would complete another call's
    // row.
    const std::string calls_id = calls_id_arg ? calls_id_arg : "";
    const std::string channel = channel_arg ? channel_arg : "";
    if (calls_id == "0") return;

    std::string peer;
    // Without a peer there is nobody to record; an empty username must not
    // be matched against the accounts either.
    if (channel_peer(channel, peer) != 0) return;

    std::string answered_name;
    std::vector<std::string> row;
    stmt = "Select name from sip_accounts where username='";
    sql_append_value(stmt, peer);
    stmt += "'";
    if (lookup_single_row(row) == DB_ROW) {
        answered_name = row[0];
    } else {
        stmt = "Select name from door_modules where username='";
        sql_append_value(stmt, peer);
        stmt += "'";
        if (lookup_single_row(row) == DB_ROW) answered_name = row[0];
    }

    stmt = "update calls set ";
    stmt += "answered='";
    sql_append_value(stmt, peer);
    stmt += "', answered_name='";
    sql_append_value(stmt, answered_name);
    stmt += "' where id='";
    sql_append_value(stmt, calls_id);
    stmt += "'";
    db_exec(stmt);
}
