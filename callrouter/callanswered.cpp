// Completes the call-log row of an answered call with who answered it.
#include "callrouter.h"

int channel_peer(const std::string& channel, std::string& peer, PeerRule rule) {
    std::vector<std::string> pieces;
    split(channel, "-", pieces);
    if (rule == PEER_EXACT ? pieces.size() != 2 : pieces.empty()) return -1;
    std::vector<std::string> parts;
    split(pieces[0], "/", parts);
    if (rule == PEER_EXACT ? parts.size() != 2 : parts.size() < 2) return -1;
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
    if (lookup_single_row(sql("Select name from sip_accounts where username='?'", {peer}), row) == DB_ROW ||
        lookup_single_row(sql("Select name from door_modules where username='?'", {peer}), row) == DB_ROW)
        answered_name = row[0];

    db_exec(sql("update calls set answered='?', answered_name='?' where id='?'",
                {peer, answered_name, calls_id}));
}
