// The first step of a call: who calls whom, the call-log row, and where the
// call goes first (an apartment's priority 1 or contact number, or a door
// module).
#include <stdio.h>
#include <time.h>

#include "callrouter.h"

int format_time_stamp(const struct tm& t, char* out, size_t size) {
    if (!out || size == 0) return -1;
    int n = snprintf(out, size, "%04i%02i%02i%02i%02i%02i", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Who calls: door module first, then SIP account.
struct Caller {
    int type = CALLER_UNKNOWN;  // CallerType
    std::string name;
    bool one_door_module = false;  // exactly one door module has the caller's user name
};

static Caller identify_caller(const std::string& caller_number) {
    Caller caller;
    std::vector<std::string> row;
    unsigned long long rows = 0;
    const int found =
        db_lookup(sql("Select name from door_modules where username='?'", {caller_number}), &row, &rows);
    caller.one_door_module = rows == 1;
    if (found == DB_ROW) {
        caller.name = row[0];
        caller.type = caller.name.compare(0, 9, "Concierge") == 0 ? CALLER_CONCIERGE : CALLER_DOOR_MODULE;
        return caller;
    }
    if (lookup_single_row(sql("Select name from sip_accounts where username='?'", {caller_number}), row) ==
        DB_ROW) {
        caller.name = row[0];
        caller.type = CALLER_SIP_ACCOUNT;
    }
    return caller;
}

// Whom: apartment first, then door module. Each is looked up once; the
// call log takes the name, the route the rest.
struct Callee {
    int apartment = DB_QUERY_FAILED;           // how the apartment lookup ended (DbLookupStatus)
    std::vector<std::string> apartment_row;    // id, contact_number, contact_number_use, name
    int door_module = DB_QUERY_FAILED;         // the door module lookup; run only when no apartment was read
    std::vector<std::string> door_module_row;  // name, username
    std::string name;                          // for the call log
    std::string log_apartment_id = "0";        // for the call log
};

static Callee identify_callee(const std::string& called_number) {
    Callee callee;
    callee.apartment = lookup_single_row(
        sql("select id,contact_number,contact_number_use,name from apartments where caller_number='?'",
            {called_number}),
        callee.apartment_row);
    if (callee.apartment == DB_ROW) {
        callee.name = callee.apartment_row[3];
        callee.log_apartment_id = callee.apartment_row[0];
        return callee;
    }
    callee.door_module =
        lookup_single_row(sql("Select name,username from door_modules where username='?'", {called_number}),
                          callee.door_module_row);
    if (callee.door_module == DB_ROW) callee.name = callee.door_module_row[0];
    return callee;
}

static void log_call(const char* time_stamp, const std::string& log_apartment_id,
                     const std::string& caller_number, const std::string& caller_name,
                     const std::string& called_number, const std::string& called_name) {
    if (db_exec(
            sql("insert into calls set datetime='?', apartment_id='?', caller='?', caller_name='?', "
                "called='?', called_name='?'",
                {time_stamp, log_apartment_id, caller_number, caller_name, called_number, called_name})) != 0)
        return;
    set_channel_variable("VEMO_CALLS_ID",
                         std::to_string(static_cast<unsigned long long>(mysql_insert_id(conn))));
}

// The callee is an apartment: its routing of priority 1, else its contact
// number.
static void route_to_apartment(const std::vector<std::string>& apartment, int caller_type) {
    const std::string& id = apartment[0];
    const std::string& contact_number = apartment[1];
    const std::string& contact_number_use = apartment[2];
    set_channel_variable("VEMO_APARTMENT_ID", id);

    std::vector<std::string> routing;
    int found = lookup_single_row(sql("select priority,sip_accounts,ring_time from call_routings where "
                                      "apartment_id='?' and priority='1'",
                                      {id}),
                                  routing);
    if (found == DB_ROW) {
        assemble_dial_strings(routing, id, RULES_FIRSTCALL, caller_type);
        return;
    }
    if (found != DB_ROW_COUNT) return;

    set_channel_variable("CONTACT_NUMBER", contact_number);
    set_channel_variable("CONTACT_NUMBER_USE", contact_number_use);
    if (!contact_number.empty() && contact_number_use == "1") dial_contact_number(contact_number);
}

static void set_door_module_call(const std::string& door_module, const std::string& shown_name) {
    if (!dialable(door_module, "door module")) return;
    set_channel_variable("VEMO_DIALSTRING", "SIP/" + door_module);
    set_channel_variable("VEMO_RING_TIME", "30");
    set_channel_variable("VEMO_CALLER_NAME", shown_name);
    set_channel_variable("VEMO_RESULT", "DM");
}

// The callee is taken for a door module. An apartment telephone calling
// shows its apartment's number there, a door module its own username.
static void route_to_door_module(const Callee& callee, const std::string& caller_number,
                                 const Caller& caller) {
    if (callee.door_module != DB_ROW) return;
    const std::string door_module = callee.door_module_row[1];

    std::vector<std::string> row;
    int found =
        lookup_single_row(sql("select caller_number from apartments where id = (Select apartment_id from "
                              "sip_accounts where username = '?')",
                              {caller_number}),
                          row);
    if (found == DB_ROW) {
        set_door_module_call(door_module, row[0]);
        return;
    }
    if (found != DB_ROW_COUNT) return;
    if (caller.one_door_module) set_door_module_call(door_module, caller_number);
}

void first_call() {
    set_channel_variable("VEMO_RESULT", "ERROR");
    std::string caller_number = read_channel_variable("CALLERID(num)");
    std::string called_number = read_channel_variable("EXTEN");
    std::string transfer_channel = read_channel_variable("BLINDTRANSFER");
    // A value that never arrived is not the call's: logging it would leave a
    // false row behind. Once the values are in, the run goes to its end
    // whether or not the channel is still there.
    const int values_lost = agi_hung_up;
    set_channel_variable("VEMO_APARTMENT_ID", "0");
    if (values_lost) return;

    const bool transferred = !transfer_channel.empty();
    char time_stamp[20] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) format_time_stamp(local, time_stamp, sizeof time_stamp);

    // A blind-transferred call counts as coming from the party that
    // transferred it: the peer of a channel name such as SIP/201-0000002a.
    if (transferred) channel_peer(transfer_channel, caller_number, PEER_EXACT);

    const Caller caller = identify_caller(caller_number);
    const Callee callee = identify_callee(called_number);

    // A lookup that failed half way (a lock waited for in vain, say) leaves
    // the callee unknown: the row would name the wrong flat, or none.
    if (caller.type != CALLER_UNKNOWN && !transferred && !db_lost()) {
        log_call(time_stamp, callee.log_apartment_id, caller_number, caller.name, called_number, callee.name);
    }

    if (callee.apartment == DB_ROW) {
        route_to_apartment(callee.apartment_row, caller.type);
    } else if (callee.apartment == DB_ROW_COUNT) {
        route_to_door_module(callee, caller_number, caller);
    }
}
