/*
 * Reads a building's configuration from the database into a Building, judges it into findings of
 * error or warning severity, and formats those findings as text lines or JSON. load_building runs
 * one statement per table, reading the two largest tables on connections of their own in
 * background threads, and appends the phones to the accounts only when every read succeeded.
 * check_building hands the Building to a Checker, which first builds lookups that both of its
 * parts only read, then runs flats and routings in one thread while settings, templates, dialplan
 * and accounts run in the caller's. The two finding lists are merged and stably sorted by table,
 * and the dialplan readers at the end collect the context names that the dialplan check compares
 * against.
 */
#include "building_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "db.h"
#include "output_formats.h"
#include "templates.h"

// ---- Reading the building ----

namespace {

// One row of a result as it streams in.
class Row {
public:
    // Holds pointers into the current row of the result, which the MySQL client library keeps
    // valid only until the next fetch, so a take callback must copy what it needs before
    // returning.
    Row(MYSQL_ROW row, const unsigned long* lengths) : row_(row), lengths_(lengths) {}
    // Column `i` (NULL as the empty text).
    std::string operator[](size_t i) const {
        // The lengths array lets a value holding NUL bytes be copied whole; a NULL column (null
        // pointer) becomes the empty string, and null() is the only way to tell the two apart.
        return row_[i] ? std::string(row_[i], lengths_[i]) : std::string();
    }
    // Only routings and templates keep this distinction; elsewhere NULL and empty text are handled
    // alike.
    bool null(size_t i) const { return row_[i] == nullptr; }

private:
    // Owned by the MYSQL_RES of read_rows; a Row never outlives one iteration of its fetch loop.
    MYSQL_ROW row_;
    const unsigned long* lengths_;
};

// Runs `stmt` and hands every row to `take`. Returns 0, or -1 after saying
// on standard error what failed.
template <typename Take>
int read_rows(MYSQL* db, const char* stmt, Take take) {
    // Starts as null so that the condition below can assign it only once mysql_query has
    // succeeded.
    MYSQL_RES* res = nullptr;
    // mysql_use_result streams rows from the server one at a time instead of storing the whole
    // result, so memory stays bounded even for the large tables; failing to run the statement or
    // to start the result is reported together with the statement text.
    if (mysql_query(db, stmt) != 0 || !(res = mysql_use_result(db))) {
        // The statement is printed so that a failure names the table it concerns.
        fprintf(stderr, "vemo-check: cannot read the database: %s (%s)\n", mysql_error(db), stmt);
        return -1;
    }
    while (MYSQL_ROW row = mysql_fetch_row(res)) take(Row(row, mysql_fetch_lengths(res)));
    // mysql_fetch_row returns null both at the end of the rows and on a read error part-way; only
    // mysql_errno tells them apart, so a cut-off read is not taken for a short table.
    const bool failed = mysql_errno(db) != 0;
    if (failed) fprintf(stderr, "vemo-check: cannot read the database: %s (%s)\n", mysql_error(db), stmt);
    // The result is freed on both the failing and the succeeding path, after the error text has
    // been read.
    mysql_free_result(res);
    // Rows handed to take before a failure stay wherever take put them; the caller decides what to
    // do with them.
    return failed ? -1 : 0;
}

// The same read on the process's main connection, conn.
template <typename Take>
int read_rows(const char* stmt, Take take) {
    // Every read of this form runs on one connection, one after another, in the calling thread.
    return read_rows(conn, stmt, take);
}

// Runs `read` on a connection of its own in a thread of its own, so that
// the server reads a large table while this process works on another.
// Where no further connection can be had, `read` runs here, on `conn`.
class Background {
public:
    // When db_open_another yields no connection, no thread is started and join later runs the read
    // on conn in the caller's own thread, so the read still happens, only without overlap.
    explicit Background(std::function<int(MYSQL*)> read) : read_(std::move(read)) {
        // The extra connection belongs to the thread from here on: nothing else uses or closes it.
        MYSQL* db = db_open_another();
        if (!db) return;
        // The lambda captures this, so the Background object must stay alive and in place until
        // the thread has been joined.
        thread_ = std::thread([this, db] {
            // result_ is written by the thread and read by join only after the thread has ended,
            // so the join is what makes the value visible.
            result_ = read_(db);
            mysql_close(db);
            // Ends the client library's per-thread state before the thread exits, after its
            // connection is closed.
            mysql_thread_end();
        });
    }
    // Waits for the read; returns its result.
    int join() {
        // joinable is true only when the constructor started a thread; otherwise the read has not
        // run yet and runs now.
        if (thread_.joinable())
            thread_.join();
        else
            result_ = read_(conn);
        // 0 on success, -1 when read_rows failed, as the read function returns it.
        return result_;
    }
    // Joins a thread that was never joined, so that the thread, which refers to this object and to
    // whatever the read captured by reference, never outlives them.
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }

private:
    // Kept so join can run it on conn when no thread was started.
    std::function<int(MYSQL*)> read_;
    std::thread thread_;
    // Overwritten by every path of join before it is returned.
    int result_ = -1;
};

// strtoll in base 10: leading blanks and a sign, digits up to the first other character, 0 when
// there are none; "12abc" gives 12, "" and "abc" give 0, and values beyond long long saturate.
long long number(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

// An apartment id as a key; no id (NULL, empty) gives kNoId.
const long long kNoId = LLONG_MIN;
// NULL and empty ids both arrive as the empty text and share kNoId, so they group as one key;
// non-numeric text such as "x" gives 0, not kNoId, because strtoll finds no digits.
long long id_key(const std::string& text) { return text.empty() ? kNoId : number(text); }

}  // namespace

namespace {

// The server's estimate of a table's row count (0 when unknown), enough to
// size a vector.
size_t estimated_rows(const char* table) {
    // information_schema.tables.table_rows is the server's own row count estimate for the current
    // database's table.
    std::string stmt =
        "select table_rows from information_schema.tables where table_schema=database() and "
        "table_name='";
    stmt += table;
    stmt += "'";
    // Stays 0 when the read fails or the table has no row there, so a reserve of 0 is harmless.
    size_t rows = 0;
    // Failures here are printed by read_rows but not passed on: the estimate only sizes a vector.
    read_rows(stmt.c_str(), [&](const Row& c) { rows = strtoull(c[0].c_str(), nullptr, 10); });
    // One eighth of headroom over the estimate, capped at 10 << 20 = 10485760 entries; an estimate
    // of 8000 reserves 9000.
    return std::min<size_t>(rows + rows / 8, 10u << 20);
}

}  // namespace

// Any value other than DOOR_MODULES or PSTN_LINE is named sip_accounts.
const char* table_name(AccountTable t) {
    // These names are the table names used in findings and in kTableOrder.
    return t == DOOR_MODULES ? "door_modules" : t == PSTN_LINE ? "pstn_line" : "sip_accounts";
}

// Resets the whole Building first, so a caller that passes one in use gets no leftovers; after a
// failure it holds whatever rows were read, but without the phones.
int load_building(Building* b) {
    *b = Building();
    // Which accounts are configured is decided by the server with the
    // conditions of sipconfgen's lists: every door module, PSTN lines with
    // active='1', phones with active=1 (compared as a number). A phone is
    // rung only when active is exactly '1'.
    auto account = [](AccountTable table, const Row& c) {
        // Every account statement below puts username, name, password and device_type first, in
        // that order, so this one conversion serves all three tables.
        Account a;
        a.table = table;
        // A NULL username reads as the empty text, which accounts() reports as an empty user name
        // when the account is configured.
        a.username = c[0];
        a.name = c[1];
        a.password = c[2];
        a.device_type = c[3];
        return a;
    };
    // The two largest tables are read alongside the rest, into vectors
    // sized from the server's estimate of their rows.
    std::vector<Account> phones;
    // Both vectors are sized before the Background objects start, so the threads only push into
    // them; nothing else touches these two vectors until the joins.
    phones.reserve(estimated_rows("sip_accounts"));
    b->routings.reserve(estimated_rows("call_routings"));
    // Runs alongside the reads on conn below; it writes only to phones, the routings thread only
    // to b->routings, and the main thread to the other vectors of b, so no locking is needed.
    Background phones_read([&](MYSQL* db) {
        return read_rows(
            db, "select username,name,password,device_type,active=1,active,apartment_id from sip_accounts",
            [&](const Row& c) {
                Account a = account(SIP_ACCOUNTS, c);
                // The server evaluates active=1 numerically, so a value such as '01' is configured
                // (a SIP section is written) while rung, which needs the text exactly "1", stays
                // false.
                a.configured = c[4] == "1";
                a.rung = c[5] == "1";
                // Kept as text; the checker turns it into a key with id_key.
                a.apartment_id = c[6];
                phones.push_back(std::move(a));
            });
    });
    Background routings_read([&](MYSQL* db) {
        return read_rows(db, "select apartment_id,priority,sip_accounts,ring_time from call_routings",
                         [&](const Row& c) {
                             // The aggregate fills apartment_id, priority, sip_accounts and
                             // ring_time in this order; NULLs become empty text, so the null flags
                             // below keep what the text cannot.
                             Routing r{c[0], c[1], c[2], c[3]};
                             r.apartment_id_null = c.null(0);
                             r.priority_null = c.null(1);
                             r.ring_time_null = c.null(3);
                             // Derived once here for sorting and comparing; "" and "x" give 0,
                             // which the checker treats as a priority below 1.
                             r.priority_number = number(r.priority);
                             b->routings.push_back(std::move(r));
                         });
    });

    // Each read returns 0 or -1, so the OR stays 0 only if all succeed; every read still runs
    // after a failure, and both joins always happen before the return.
    int failed = 0;
    failed |= read_rows(
        "select id,name,caller_number,contact_number,contact_number_use from apartments order by id",
        [&](const Row& c) {
            b->apartments.push_back({c[0], c[1], c[2], c[3], c[4]});
        });
    failed |= read_rows("select username,name,password,device_type from door_modules order by username",
                        [&](const Row& c) {
                            Account a = account(DOOR_MODULES, c);
                            // Door modules have no active column here: each is configured and
                            // rung.
                            a.configured = a.rung = true;
                            b->accounts.push_back(std::move(a));
                        });
    // A PSTN line has no name column, so an empty one is selected to keep the column order that
    // account() expects; active='1' is compared as text.
    failed |= read_rows("select username,'',password,device_type,active='1' from pstn_line order by username",
                        [&](const Row& c) {
                            Account a = account(PSTN_LINE, c);
                            // rung stays at its default, which is the only value any PSTN line
                            // gets from this function.
                            a.configured = c[4] == "1";
                            b->accounts.push_back(std::move(a));
                        });
    failed |= read_rows("select description,template_data,filename_dest from templates order by description",
                        [&](const Row& c) {
                            // The fourth field marks a template whose data or destination is NULL;
                            // templates() reports those as missing.
                            b->templates.push_back({c[0], c[1], c[2], c.null(1) || c.null(2)});
                        });
    failed |= read_rows(
        "select dhcp,address,subnetmask,gateway,dnsserver,dnsserver2,wanaddress from "
        "network_settings where lan_index='1'",
        [&](const Row& c) {
            // Every row with lan_index '1' is kept; the checker treats none, or more than one, as
            // a fault.
            b->lan1.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6]});
        });
    // The very lookup by which callrouter finds the concierge station, so
    // the server's comparison rules decide as they do for a call.
    failed |= read_rows("select username from door_modules where name Like 'Concierge%'",
                        [&](const Row& c) { b->concierges.push_back(c[0]); });
    // The joins come after the main connection's reads, so the large tables were read meanwhile.
    failed |= phones_read.join();
    failed |= routings_read.join();
    // On failure the phones stay in their local vector and are dropped when it goes out of scope.
    if (failed) return -1;
    // Phones go last, so accounts hold door modules, then PSTN lines, then phones, and each
    // account's position is its index in the checker's per-account counts.
    b->accounts.insert(b->accounts.end(), std::make_move_iterator(phones.begin()),
                       std::make_move_iterator(phones.end()));
    return 0;
}

// ---- Judging the building ----

namespace {

// The order in which findings are reported, table by table.
const char* const kTableOrder[] = {"network_settings", "templates",  "door_modules", "pstn_line",
                                   "sip_accounts",     "apartments", "call_routings"};

// A linear search over seven names; a table not in the list ranks 99, after all of them.
int table_rank(const std::string& table) {
    for (size_t i = 0; i < sizeof kTableOrder / sizeof kTableOrder[0]; ++i) {
        if (table == kTableOrder[i]) return static_cast<int>(i);
    }
    return 99;
}

// Puts double quotes around the value after passing it through terminal_text, for quoting stored
// values in messages.
std::string quoted(const std::string& v) { return "\"" + terminal_text(v) + "\""; }

bool ipv4(const std::string& text, in_addr* out = nullptr) {
    // out is written only on success, so on failure the caller's value is left as it was.
    in_addr a{};
    if (holds_line_break(text) || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    if (out) *out = a;
    return true;
}

// Accepts either family; the name servers may be IPv6, the interface settings may not.
bool ip_address(const std::string& text) {
    in6_addr a6{};
    return ipv4(text) || (!holds_line_break(text) && inet_pton(AF_INET6, text.c_str(), &a6) == 1);
}

// A netmask: ones from the left, then zeros.
bool netmask(const std::string& text, in_addr* out) {
    // A netmask must first be a valid IPv4 address; out receives it either way when it is.
    if (!ipv4(text, out)) return false;
    // ntohl puts the first octet in the high bits so that "ones from the left" means the most
    // significant bits.
    const uint32_t m = ntohl(out->s_addr);
    return (~m & (~m + 1)) == 0;
}

// The pieces of a routing's list as callrouter takes them: split at
// commas (empty pieces dropped), blanks and control characters trimmed,
// cut at a NUL.
std::vector<std::string> routing_entries(const std::string& list) {
    // Result keeps the order of the list; duplicates are kept.
    std::vector<std::string> entries;
    // Skipping commas here and after each piece drops empty pieces between commas: ",a,,b," gives
    // "a" and "b".
    size_t pos = list.find_first_not_of(',');
    while (pos != std::string::npos) {
        size_t end = list.find(',', pos);
        // The last piece runs to the end of the text.
        std::string e = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // strnlen stops at the first NUL, cutting the piece there.
        e.resize(strnlen(e.data(), e.size()));
        // Bytes 1 to 32: control characters and the blank.
        auto blank = [](char c) { return c >= 1 && c <= 32; };
        size_t a = 0, z = e.size();
        while (a < z && blank(e[a])) ++a;
        while (z > a && blank(e[z - 1])) --z;
        // A piece of only blanks is kept as an empty entry, unlike an empty piece: "a, ,b" gives
        // "a", "" and "b".
        entries.push_back(e.substr(a, z - a));
        // Without this, find_first_not_of(',', npos) would be called with npos.
        if (end == std::string::npos) break;
        // Skips the comma just found and any that follow it.
        pos = list.find_first_not_of(',', end);
    }
    return entries;
}

// An ASCII case-insensitive prefix test: "Concierge2" and "CONCIERGE" match, "Concierg" (too
// short) does not.
bool starts_with_concierge(const std::string& entry) {
    static const char word[] = "concierge";
    // sizeof word - 1 is 9, the letters without the terminating NUL.
    if (entry.size() < sizeof word - 1) return false;
    for (size_t i = 0; i < sizeof word - 1; ++i) {
        // The unsigned char cast keeps tolower defined for bytes above 127.
        if (tolower(static_cast<unsigned char>(entry[i])) != word[i]) return false;
    }
    return true;
}

// The first character of `text` that would break a SIP section name or a
// dial string, or 0.
char unsafe_username_char(const std::string& text) {
    // Returns the first offending character, so a message names only one even when there are
    // several.
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // u <= 32 catches NUL before strchr, which would otherwise report a match on its own
        // terminator for c == 0; the listed characters are the ones this check treats as breaking
        // a section name or a dial string.
        if (u <= 32 || u == 127 || strchr("[];=,&/", c)) return c;
    }
    return 0;
}

// Names a character for a message without printing blanks or control characters raw.
std::string char_name(char c) {
    if (c == ' ') return "a blank";
    if (static_cast<unsigned char>(c) < 32 || c == 127) return "a control character";
    // A printable character is shown between single quotes, for instance "'&'".
    return std::string("'") + c + "'";
}

// Characters that end or split an Asterisk dial string.
char unsafe_number_char(const std::string& text) {
    // The same scan as unsafe_username_char with a different set, for contact numbers.
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // '@' is in this set and not in the user name set.
        if (u <= 32 || u == 127 || strchr("&,@/()|;", c)) return c;
    }
    return 0;
}

// Every %NAME% token the generators know, and which template kinds fill it.
struct Placeholder {
    // The token exactly as it must be written, letter case included.
    const char* token;
    // Text for messages only.
    const char* filled_in;
};
// Lets placeholders() tell a known token used in the wrong template, or in the wrong letter case,
// from a token no generator fills.
const Placeholder kPlaceholders[] = {
    {"%NW_WAN%", "sip_sip.conf"},
    {"%NW_NETWORK%", "sip_sip.conf"},
    {"%NW_WANADDRESS%", "sip_sip.conf"},
    {"%NW_ADDRESS%", "sip_sip.conf and network_interfaces_static"},
    {"%NW_SUBNETMASK%", "sip_sip.conf and network_interfaces_static"},
    {"%NW_GATEWAY%", "network_interfaces_static"},
    {"%NW_DNSSERVER%", "network_resolv.conf"},
    {"%SA_USERNAME%", "the account templates"},
    {"%SA_PASSWORD%", "the account templates"},
};

// A file template the generators write, and what each fills in it.
struct FileTemplate {
    // The templates row's description value.
    const char* description;
    // The generator named in messages.
    const char* program;
    const char* file;
    // The tokens this generator fills in this template; any other token in it is reported.
    std::vector<std::string> fills;
};

// ASCII upper case byte by byte; used to compare tokens regardless of letter case.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Edit distance of two short texts (insertions, deletions, changes).
size_t distance(const std::string& a, const std::string& b) {
    // One row of the usual edit-distance table, reused for each character of a.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value at j-1, the cell diagonally above.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            // The minimum of a deletion, an insertion, and a change (free when the characters
            // match). "%NW_ADRESS%" against "%NW_ADDRESS%" gives 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    // Also correct for empty inputs: distance("", "abc") is 3.
    return row[b.size()];
}

// %NAME% tokens in `text`: a percent sign, a letter, letters, digits and
// underscores, a percent sign.
std::vector<std::string> placeholder_tokens(const std::string& text) {
    // Tokens come in the order they appear and may repeat.
    std::vector<std::string> tokens;
    size_t pos = text.find('%');
    while (pos != std::string::npos) {
        size_t i = pos + 1;
        // The first character after the percent sign must be a letter; "%1%" and "%%" are no
        // token.
        if (i < text.size() && isalpha(static_cast<unsigned char>(text[i]))) {
            while (i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
            if (i < text.size() && text[i] == '%') {
                tokens.push_back(text.substr(pos, i + 1 - pos));
                // After a token the search resumes after its closing percent sign, which therefore
                // cannot open another token.
                pos = text.find('%', i + 1);
                continue;
            }
        }
        // Otherwise the search resumes one character on, so a percent sign that failed to close a
        // token can open the next one: "%a b%NW%" gives "%NW%".
        pos = text.find('%', pos + 1);
    }
    return tokens;
}

// Built for one check and used once; it only reads the Building, and its two threads each write
// their own members.
class Checker {
    // A flat's rows of another table: positions [begin, end) of an order
    // of that table's rows sorted by apartment id.
    struct Span {
        // Points into routing_order_ or phone_order_, which index_flats fills completely before
        // taking any span, so no later growth moves the memory.
        const size_t* begin_ = nullptr;
        const size_t* end_ = nullptr;
        const size_t* begin() const { return begin_; }
        const size_t* end() const { return end_; }
    };
    // What refers to one apartment id: the flat itself (kNoFlat when
    // there is none), its routings and its phones.
    struct FlatIndex {
        // kNoFlat marks an id that routings or phones refer to but no apartment row has.
        size_t apartment = kNoFlat;
        // Sorted by priority, NULL priorities last.
        Span routings;  // by priority
        Span phones;
    };
    // The largest size_t, an index no apartment can have.
    static constexpr size_t kNoFlat = static_cast<size_t>(-1);

public:
    // Holds b and options by reference: both must outlive the Checker.
    Checker(const Building& b, const CheckOptions& options) : b_(b), options_(options) {}

    // Two parts that share nothing but what is read first: the settings,
    // templates and accounts here, the flats and their routings in a
    // thread of their own.
    std::vector<Finding> run() {
        // Filled before the flats thread starts, so both threads can read them without locking.
        for (const Account& a : b_.accounts) {
            if (a.table == DOOR_MODULES) door_module_names_.insert(a.username);
            // Only configured PSTN lines count as active.
            if (a.table == PSTN_LINE && a.configured) ++active_lines_;
        }
        // Maps each description to the positions of its templates, so duplicates show as more than
        // one position.
        for (size_t i = 0; i < b_.templates.size(); ++i) templates_[b_.templates[i].description].push_back(i);

        // The flats part runs in this order because phones_without_flat, apartments and routings
        // all look flats up through the index that index_flats builds.
        std::thread flats([this] {
            index_flats();
            phones_without_flat();
            apartments();
            routings();
        });
        // Meanwhile the calling thread checks everything else; index_usernames has to come before
        // accounts, which reads its counts.
        network_settings();
        templates();
        dialplan();
        index_usernames();
        accounts();
        pstn_line();
        // After the join both lists are complete and no other thread touches them.
        flats.join();

        // Flat findings come after the others, so within one table the order after the stable sort
        // is main-thread findings first.
        findings_.insert(findings_.end(), std::make_move_iterator(flat_findings_.begin()),
                         std::make_move_iterator(flat_findings_.end()));
        // stable_sort keeps each table's findings in the order they were added; only the table
        // order changes.
        std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& x, const Finding& y) {
            return table_rank(x.table) < table_rank(y.table);
        });
        return findings_;
    }

private:
    // Used only by the calling thread's checks.
    void add(Severity s, const std::string& table, const std::string& row, const char* code,
             const std::string& message) {
        findings_.push_back({s, table, row, code, message});
    }
    // The same, for the flats' part.
    void add_flat(Severity s, const std::string& table, const std::string& row, const char* code,
                  const std::string& message) {
        flat_findings_.push_back({s, table, row, code, message});
    }

    // Runs first in the flats thread; every other flat check depends on what it builds.
    void index_flats() {
        // Apartment ids are usually 1, 2, 3, ...: those index a table,
        // any other id a hash map.
        long long top = 0;
        // kNoId is LLONG_MIN and never raises top; negative ids do not either.
        for (const Apartment& a : b_.apartments) top = std::max(top, id_key(a.id));
        // The dense table is used only when the largest id is at most four times the flat count
        // plus 1024: 100 flats with ids up to 1000 get a table of 1001 entries, ids up to 1500
        // (above 1424) go to the hash map.
        if (top > 0 && static_cast<size_t>(top) <= 4 * b_.apartments.size() + 1024) dense_.resize(top + 1);
        // When two apartments share an id, the later row's index wins.
        for (size_t i = 0; i < b_.apartments.size(); ++i) flat_at(id_key(b_.apartments[i].id)).apartment = i;
        // The routings by apartment and priority, the phones by apartment:
        // each flat's rows are one run of these orders.
        std::vector<std::pair<std::pair<long long, long long>, size_t>> routing_keys;
        routing_keys.reserve(b_.routings.size());
        for (size_t i = 0; i < b_.routings.size(); ++i) {
            const Routing& r = b_.routings[i];
            // A NULL priority sorts after every real one through LLONG_MAX, so each flat's span
            // lists reachable priorities first; ties keep routing index order because the index is
            // part of the key.
            routing_keys.push_back(
                {{id_key(r.apartment_id), r.priority_null ? LLONG_MAX : r.priority_number}, i});
        }
        // Sorting by apartment key groups each flat's routings into one run.
        std::sort(routing_keys.begin(), routing_keys.end());
        for (const auto& k : routing_keys) routing_order_.push_back(k.second);
        // Each run of equal apartment keys becomes one span; the spans are taken only now, after
        // routing_order_ is complete.
        for (size_t start = 0; start < routing_keys.size();) {
            size_t end = start;
            while (end < routing_keys.size() &&
                   routing_keys[end].first.first == routing_keys[start].first.first)
                ++end;
            flat_at(routing_keys[start].first.first).routings = {routing_order_.data() + start,
                                                                 routing_order_.data() + end};
            start = end;
        }
        // Only phones are indexed; door modules and PSTN lines belong to no flat.
        std::vector<std::pair<long long, size_t>> phone_keys;
        for (size_t i = 0; i < b_.accounts.size(); ++i) {
            if (b_.accounts[i].table == SIP_ACCOUNTS)
                phone_keys.push_back({id_key(b_.accounts[i].apartment_id), i});
        }
        // Phones of one flat keep their order in accounts within a run.
        std::sort(phone_keys.begin(), phone_keys.end());
        for (const auto& k : phone_keys) phone_order_.push_back(k.second);
        for (size_t start = 0; start < phone_keys.size();) {
            size_t end = start;
            while (end < phone_keys.size() && phone_keys[end].first == phone_keys[start].first) ++end;
            flat_at(phone_keys[start].first).phones = {phone_order_.data() + start,
                                                       phone_order_.data() + end};
            start = end;
        }
        // Pointers into the apartments themselves, which stay put while the Building lives.
        std::vector<const std::string*> numbers;
        for (const Apartment& a : b_.apartments) numbers.push_back(&a.caller_number);
        // Per apartment, how many flats share its caller number, empty numbers included.
        number_uses_ = count_equal(numbers);
    }

    void index_usernames() {
        // callrouter looks callers and callees up among all door modules
        // and phones; Asterisk gets a section per configured account. A
        // PSTN line that is switched off is neither.
        std::vector<const std::string*> usernames(b_.accounts.size(), nullptr);
        for (size_t i = 0; i < b_.accounts.size(); ++i) {
            const Account& a = b_.accounts[i];
            // Door modules and phones always count, PSTN lines only when configured.
            if (a.table != PSTN_LINE || a.configured) usernames[i] = &a.username;
        }
        // Per account, how many accounts share its user name.
        username_uses_ = count_equal(usernames);
        // std::set keeps table names sorted and unique, so "door_modules, sip_accounts" comes out
        // the same whatever the row order.
        std::unordered_map<std::string, std::set<std::string>> shared;
        for (size_t i = 0; i < b_.accounts.size(); ++i) {
            // Every account of a shared name adds its table, so the text lists all tables holding
            // that name.
            if (username_uses_[i] > 1)
                shared[b_.accounts[i].username].insert(table_name(b_.accounts[i].table));
        }
        for (const auto& u : shared) {
            std::string tables;
            for (const std::string& t : u.second) tables += (tables.empty() ? "" : ", ") + t;
            username_tables_[u.first] = tables;
        }
    }

    // For each of `keys`, how many of them are equal to it (0 for a null
    // key, which is not counted).
    static std::vector<size_t> count_equal(const std::vector<const std::string*>& keys) {
        // The string_view keys point into the caller's strings, which must stay alive while the
        // map is used.
        std::unordered_map<std::string_view, size_t> slot;  // key -> its place in `count`
        slot.reserve(keys.size());
        // count holds one counter per distinct key; key_slot records which counter each key uses.
        std::vector<size_t> count, key_slot(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!keys[i]) continue;
            // try_emplace leaves an existing entry alone, so the stored slot equals count.size()
            // only for a key seen for the first time.
            auto it = slot.try_emplace(*keys[i], count.size()).first;
            if (it->second == count.size()) count.push_back(0);
            ++count[key_slot[i] = it->second];
        }
        // Keys "a", "b", "a" and a null give 2, 1, 2 and 0.
        std::vector<size_t> out(keys.size(), 0);
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i]) out[i] = count[key_slot[i]];
        }
        return out;
    }

    // 0 when the description is absent, otherwise the number of templates with it.
    size_t template_count(const std::string& description) const {
        auto it = templates_.find(description);
        return it == templates_.end() ? 0 : it->second.size();
    }

    // Null both for no template and for duplicates, so callers check only what would actually be
    // used.
    const Template* unique_template(const std::string& description) const {
        auto it = templates_.find(description);
        if (it == templates_.end() || it->second.size() != 1) return nullptr;
        return &b_.templates[it->second[0]];
    }

    // Names a flat by caller number, with its name when it has one.
    std::string flat(const Apartment& a) const {
        std::string s = "flat " + terminal_text(a.caller_number);
        if (!a.name.empty()) s += " (" + terminal_text(a.name) + ")";
        return s;
    }

    // ---- network_settings ----

    void network_settings() {
        // The row text for every network_settings finding.
        const std::string row = "lan_index 1";
        // Nothing further is checked without exactly one row.
        if (b_.lan1.empty()) {
            add(SEVERITY_ERROR, "network_settings", row, "lan-missing",
                "there is no settings row for LAN 1: sipconfgen and netconfgen generate nothing");
            return;
        }
        if (b_.lan1.size() > 1) {
            add(SEVERITY_ERROR, "network_settings", row, "lan-duplicate",
                std::to_string(b_.lan1.size()) +
                    " rows for LAN 1: the settings count as missing, sipconfgen and netconfgen generate "
                    "nothing");
            return;
        }
        const LanSettings& s = b_.lan1[0];
        const std::pair<const char*, const std::string*> values[] = {
            {"address", &s.address},     {"subnetmask", &s.subnetmask}, {"gateway", &s.gateway},
            {"dnsserver", &s.dnsserver}, {"dnsserver2", &s.dnsserver2}, {"wanaddress", &s.wanaddress}};
        for (const auto& v : values) {
            // The first value holding a line break ends the check: the others are not judged.
            if (holds_line_break(*v.second)) {
                add(SEVERITY_ERROR, "network_settings", row, "value-line-break",
                    std::string(v.first) + " " + quoted(*v.second) +
                        " holds a line break or NUL: sipconfgen and netconfgen refuse to write their files");
                return;
            }
        }
        // Any dhcp value other than "1" (including "0", empty and NULL) counts as fixed
        // addressing.
        const bool fixed = s.dhcp != "1";
        // With DHCP, netstatus keeps the address and netmask up to date; a
        // bad value then only means that it has not run yet.
        const Severity stored = fixed ? SEVERITY_ERROR : SEVERITY_WARNING;
        // Appended to each address and netmask message under DHCP, and empty otherwise.
        const char* until = fixed ? "" : " (DHCP: until netstatus records the live state)";
        in_addr addr{}, mask{}, gw{};
        const bool addr_ok = ipv4(s.address, &addr);
        // netmask is evaluated even when the address is bad, so both faults are reported.
        const bool mask_ok = netmask(s.subnetmask, &mask);
        if (!addr_ok) {
            add(stored, "network_settings", row, "address-invalid",
                "address " + quoted(s.address) +
                    " is not a dotted-quad IPv4 address: the interface file and Asterisk's bind address are "
                    "wrong" +
                    until);
        }
        if (!mask_ok) {
            add(stored, "network_settings", row, "netmask-invalid",
                "subnetmask " + quoted(s.subnetmask) +
                    " is not an IPv4 netmask: the interface file and Asterisk's local network are wrong" +
                    until);
        }
        // Gateway and name servers are judged only for fixed addressing.
        if (!fixed) return;
        if (s.gateway.empty() || s.gateway == "0.0.0.0") {
            add(SEVERITY_WARNING, "network_settings", row, "gateway-none",
                "no default gateway: the appliance reaches only its own subnet");
        } else if (!ipv4(s.gateway, &gw)) {
            add(SEVERITY_ERROR, "network_settings", row, "gateway-invalid",
                "gateway " + quoted(s.gateway) +
                    " is not a dotted-quad IPv4 address: the interface file gets no gateway line, the "
                    "appliance "
                    "has no default route");
        } else if (addr_ok && mask_ok && (gw.s_addr & mask.s_addr) != (addr.s_addr & mask.s_addr)) {
            add(SEVERITY_ERROR, "network_settings", row, "gateway-outside",
                "gateway " + quoted(s.gateway) + " is outside the subnet of " + s.address + "/" +
                    s.subnetmask + ": the default route cannot be set");
        }
        // A warning only when both name servers are empty.
        if (s.dnsserver.empty() && s.dnsserver2.empty()) {
            add(SEVERITY_WARNING, "network_settings", row, "dns-none",
                "no name server: host names (a WAN host name, the PSTN provider) cannot be resolved");
        }
        // Each non-empty name server may be IPv4 or IPv6.
        for (const std::string* dns : {&s.dnsserver, &s.dnsserver2}) {
            if (!dns->empty() && !ip_address(*dns)) {
                add(SEVERITY_WARNING, "network_settings", row, "dns-invalid",
                    "name server " + quoted(*dns) + " is not an IP address: the resolver ignores it");
            }
        }
    }

    // ---- templates ----

    void templates() {
        // Zero or several LAN rows leave the mode unknown.
        const bool lan_known = b_.lan1.size() == 1;
        const bool dhcp = lan_known && b_.lan1[0].dhcp == "1";
        // The generators' file templates: description, program, file name for messages and the
        // tokens filled.
        const FileTemplate files[] = {
            {"sip_sip.conf",
             "sipconfgen",
             "the SIP channel file",
             {"%NW_WAN%", "%NW_NETWORK%", "%NW_ADDRESS%", "%NW_SUBNETMASK%", "%NW_WANADDRESS%"}},
            {"sip_rtp.conf", "sipconfgen", "the RTP file", {}},
            {"network_interfaces_dhcp", "netconfgen", "the interface file", {}},
            {"network_interfaces_static",
             "netconfgen",
             "the interface file",
             {"%NW_ADDRESS%", "%NW_SUBNETMASK%", "%NW_GATEWAY%"}},
            {"network_resolv.conf", "netconfgen", "the resolver file", {"%NW_DNSSERVER%"}},
        };
        // Each file template is judged in turn: present, unique, not NULL, then its destination
        // and placeholders.
        for (const FileTemplate& f : files) {
            const std::string d = f.description;
            // The interface template of the other mode, and the resolver
            // template under DHCP, are not written today: their faults
            // show only when the mode changes.
            bool needed = true;
            // With the mode unknown, both interface templates and the resolver template count as
            // not needed, so their faults are only warnings; the two SIP templates are always
            // needed.
            if (d == "network_interfaces_dhcp") needed = lan_known && dhcp;
            if (d == "network_interfaces_static" || d == "network_resolv.conf") needed = lan_known && !dhcp;
            const std::string row = "description " + d;
            const size_t n = template_count(d);
            // A missing template that is not needed is not reported at all.
            if (n == 0) {
                if (needed) {
                    add(SEVERITY_ERROR, "templates", row, "template-missing",
                        "no template " + quoted(d) + ": " + f.program + " does not write " + f.file);
                }
                continue;
            }
            // Faults of a template not written today are warnings.
            const Severity sev = needed ? SEVERITY_ERROR : SEVERITY_WARNING;
            if (n > 1) {
                add(sev, "templates", row, "template-duplicate",
                    std::to_string(n) + " templates " + quoted(d) + ": the template counts as missing, " +
                        f.program + " does not write " + f.file);
                continue;
            }
            // Never null here: n is exactly 1.
            const Template& t = *unique_template(d);
            if (t.null_value) {
                add(sev, "templates", row, "template-null",
                    "template_data or filename_dest is NULL: the template counts as missing, " +
                        std::string(f.program) + " does not write " + f.file);
                continue;
            }
            destination(t, f, sev);
            placeholders(t, f.fills, sev);
        }
        // Account templates: those of the device types in use.
        std::set<std::string> used;
        for (const Account& a : b_.accounts) {
            if (a.configured) used.insert("account_" + a.device_type);
        }
        for (const std::string& d : used) {
            // Missing or duplicate account templates are reported per account by accounts(); here
            // only a unique one is judged.
            if (const Template* t = unique_template(d))
                placeholders(*t, {"%SA_USERNAME%", "%SA_PASSWORD%"}, SEVERITY_ERROR);
        }
    }

    // The checks stop at the first fault found, from empty path to permissions.
    void destination(const Template& t, const FileTemplate& f, Severity sev) {
        const std::string row = "description " + t.description;
        const std::string& path = t.dest;
        const std::string file = std::string(f.file) + " (" + terminal_text(path) + ")";
        if (path.empty()) {
            add(sev, "templates", row, "destination-empty",
                "filename_dest is empty: " + std::string(f.program) + " cannot write " + f.file);
            return;
        }
        // A line break also counts as not absolute.
        if (holds_line_break(path) || path[0] != '/') {
            add(sev, "templates", row, "destination-relative",
                "filename_dest " + quoted(path) + " is not an absolute path: " + f.program +
                    " would write it wherever it is started");
            return;
        }
        struct stat st {};
        // stat failing only means the file does not exist yet, which is not reported here.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            add(sev, "templates", row, "destination-directory",
                "filename_dest " + quoted(path) + " is a directory: " + f.program + " cannot write " +
                    f.file);
            return;
        }
        // The directory is the text up to the last slash, at least one character:
        // "/etc/asterisk/sip.conf" gives "/etc/asterisk", "/sip.conf" gives "/".
        const std::string dir = path.substr(0, std::max<size_t>(path.find_last_of('/'), 1));
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // vemo-check may run elsewhere than on the appliance (a copy
            // of its database): a missing directory is reported, but only
            // the appliance itself can tell whether it is a fault.
            add(SEVERITY_WARNING, "templates", row, "destination-no-directory",
                "the directory " + quoted(dir) + " does not exist on this machine: " + f.program +
                    " cannot write " + file + " here");
            return;
        }
        // The generators run as root; another user cannot judge root's
        // permissions, only a read-only file system.
        const std::string target = access(path.c_str(), F_OK) == 0 ? path : dir;
        // errno still holds the reason from access. Running as root, any refusal counts; otherwise
        // only a read-only file system, which holds for root as well.
        if (access(target.c_str(), W_OK) != 0 && (errno == EROFS || geteuid() == 0)) {
            add(sev, "templates", row, "destination-not-writable",
                quoted(target) + " is not writable (" + strerror(errno) + "): " + f.program +
                    " cannot write " + file);
        }
    }

    void placeholders(const Template& t, const std::vector<std::string>& fills, Severity sev) {
        const std::string row = "description " + t.description;
        // Reports each token once per template, however often it appears.
        std::set<std::string> reported;
        for (const std::string& token : placeholder_tokens(t.data)) {
            // Tokens this generator fills are expected and skipped.
            if (std::find(fills.begin(), fills.end(), token) != fills.end()) continue;
            if (!reported.insert(token).second) continue;
            const Placeholder* known = nullptr;
            const Placeholder* other_case = nullptr;
            // Records either an exact match or a match when the token is upper-cased; the last
            // matching entry wins.
            for (const Placeholder& p : kPlaceholders) {
                if (token == p.token)
                    known = &p;
                else if (upper(token) == p.token)
                    other_case = &p;
            }
            std::string message;
            if (known) {
                message = "placeholder " + token + " is filled only in " + known->filled_in +
                          ", not here: it is written into the file as it stands";
            } else if (other_case) {
                message = "placeholder " + terminal_text(token) +
                          " is not filled (letter case counts: " + other_case->token +
                          "): it is written into the file as it stands";
            } else if (upper(token) == token) {
                message = "placeholder " + terminal_text(token) +
                          " is filled by no generator: it is written into the file as it stands";
                for (const std::string& meant : fills) {
                    // Suggests each filled token within two edits; several suggestions may be
                    // appended.
                    if (distance(token, meant) <= 2) message += " (meant " + meant + "?)";
                }
            } else {
                continue;  // lower-case text between percent signs: not meant as a placeholder
            }
            add(sev, "templates", row, "placeholder-unknown", message);
        }
    }

    // ---- dialplan ----

    void dialplan() {
        // Skipped unless a dialplan was named in the options.
        if (options_.dialplan.empty()) return;
        // The context names read from that dialplan; how they are gathered lies with the caller.
        const std::vector<std::string>& defined = options_.contexts;
        std::map<std::string, size_t> devices;
        for (const Account& a : b_.accounts) {
            // Counts configured devices per account template, for the message.
            if (a.configured) ++devices["account_" + a.device_type];
        }
        for (const auto& d : devices) {
            const Template* t = unique_template(d.first);
            // Templates that are missing or duplicated are reported elsewhere.
            if (!t) continue;
            // Each context the template assigns must be defined in the dialplan.
            for (const std::string& context : template_contexts(t->data)) {
                if (std::find(defined.begin(), defined.end(), context) != defined.end()) continue;
                add(SEVERITY_ERROR, "templates", "description " + d.first, "context-missing",
                    "context " + quoted(context) + " is not defined in " + options_.dialplan +
                        ": every call from its " + std::to_string(d.second) + " device(s) fails");
            }
        }
    }

    // ---- door_modules, pstn_line, sip_accounts ----

    void accounts() {
        // i is the account's position, the index into username_uses_.
        for (size_t i = 0; i < b_.accounts.size(); ++i) {
            const Account& a = b_.accounts[i];
            // Built only for a finding: most rows have none.
            auto row = [&] { return "username " + terminal_text(a.username); };
            // Duplicates are reported even for accounts that are not configured; a switched-off
            // PSTN line has a count of 0 and is never reported, nor is an empty name.
            if (!a.username.empty() && username_uses_[i] > 1) {
                add(SEVERITY_ERROR, table_name(a.table), row(), "username-duplicate",
                    "user name " + quoted(a.username) + " is used " + std::to_string(username_uses_[i]) +
                        " times (" + username_tables_[a.username] +
                        "): calls from it are not recognised, calls to it fail, and Asterisk gets two "
                        "sections "
                        "of that name");
            }
            // The remaining checks concern accounts that get a SIP section.
            if (!a.configured) continue;
            if (a.username.empty()) {
                add(SEVERITY_ERROR, table_name(a.table), row(), "username-empty",
                    "the user name is empty: its SIP section has no name, the device cannot register");
                continue;
            }
            if (holds_line_break(a.username) || holds_line_break(a.password)) {
                add(SEVERITY_ERROR, table_name(a.table), row(), "value-line-break",
                    "the user name or password holds a line break or NUL: sipconfgen leaves the device out, "
                    "it "
                    "cannot register");
                // Later checks would only repeat what a line break already breaks.
                continue;
            }
            // An unsafe character takes precedence over a dash; the dash check is skipped for PSTN
            // lines.
            if (char c = unsafe_username_char(a.username)) {
                add(SEVERITY_ERROR, table_name(a.table), row(), "username-unsafe",
                    "user name " + quoted(a.username) + " holds " + char_name(c) +
                        ": it breaks its SIP section and the dial strings, the device cannot be reached");
            } else if (a.table != PSTN_LINE && a.username.find('-') != std::string::npos) {
                add(SEVERITY_WARNING, table_name(a.table), row(), "username-dash",
                    "user name " + quoted(a.username) +
                        " holds '-': Asterisk's channel names end at the first "
                        "'-', so the call log records " +
                        quoted(a.username.substr(0, a.username.find('-'))) + " as the device that answered");
            }
            if (a.password.empty()) {
                add(SEVERITY_ERROR, table_name(a.table), row(), "password-empty",
                    "the password is empty: any device on the network can register as " + quoted(a.username));
            } else if (a.password.find(';') != std::string::npos) {
                add(SEVERITY_ERROR, table_name(a.table), row(), "password-semicolon",
                    "the password holds ';': Asterisk reads the rest of the line as a comment, the device "
                    "cannot "
                    "register");
            }
            const std::string description = "account_" + a.device_type;
            const size_t n = template_count(description);
            // Both none and several templates are reported.
            if (n != 1) {
                add(SEVERITY_ERROR, table_name(a.table), row(), "no-template",
                    "device type " + quoted(a.device_type) +
                        (n == 0 ? " has no template " + quoted(description)
                                : " has " + std::to_string(n) + " templates " + quoted(description)) +
                        ": sipconfgen leaves the device out, it cannot register");
            }
        }
    }

    void pstn_line() {
        // Exactly one active line is what the contact stage needs.
        if (active_lines_ == 1) return;
        size_t forwarding = 0;
        for (const Apartment& a : b_.apartments) {
            // Only flats that have a contact number in use and a non-empty one are counted.
            if (a.contact_number_use == "1" && !a.contact_number.empty()) ++forwarding;
        }
        // Without flats that forward, any number of lines is harmless.
        if (forwarding == 0) return;
        add(SEVERITY_ERROR, "pstn_line", "active lines", "pstn-not-single",
            std::to_string(active_lines_) + " active PSTN lines (one is needed): the contact numbers of " +
                std::to_string(forwarding) + " flat(s) are never dialled");
    }

    // ---- apartments ----

    void phones_without_flat() {
        for (const Account& a : b_.accounts) {
            // Unconfigured phones are not reported.
            if (a.table != SIP_ACCOUNTS || !a.configured) continue;
            // Ids of no flat resolve to an index whose apartment is kNoFlat, whether via the
            // static empty index or an entry made for routings or phones.
            if (flat_index(id_key(a.apartment_id))->apartment != kNoFlat) continue;
            add_flat(SEVERITY_WARNING, "sip_accounts", "username " + terminal_text(a.username),
                     "phone-no-flat",
                     "belongs to no flat (apartment_id " + quoted(a.apartment_id) +
                         "): it can register, but no routing rings it");
        }
    }

    void apartments() {
        for (size_t ai = 0; ai < b_.apartments.size(); ++ai) {
            const Apartment& a = b_.apartments[ai];
            // Built only for a finding.
            auto row = [&] { return "id " + a.id + " (" + terminal_text(a.caller_number) + ")"; };
            auto number = [&] { return quoted(a.caller_number); };
            // Duplicates of an empty number are not reported separately.
            if (a.caller_number.empty()) {
                add_flat(SEVERITY_ERROR, "apartments", row(), "number-empty",
                         "the caller number is empty: " + flat(a) + " can never be called");
            } else if (number_uses_[ai] > 1) {
                add_flat(SEVERITY_ERROR, "apartments", row(), "number-duplicate",
                         "caller number " + number() + " is shared by " + std::to_string(number_uses_[ai]) +
                             " flats: a call to it reaches none of them");
            }
            // Compared with every door module's user name, configured or not.
            if (!a.caller_number.empty() && door_module_names_.count(a.caller_number)) {
                add_flat(SEVERITY_ERROR, "apartments", row(), "number-is-door-module",
                         "caller number " + number() + " is also a door module's user name: dialling " +
                             number() + " rings the flat, never the door module");
            }

            size_t first = 0;
            // The flat's routings; NULL priorities are skipped.
            for (size_t i : flat_index(id_key(a.id))->routings) {
                if (!b_.routings[i].priority_null && b_.routings[i].priority_number == 1) ++first;
            }
            const bool contact_in_use = a.contact_number_use == "1";
            // Forwarding needs the number in use, non-empty, and exactly one active PSTN line.
            const bool contact_usable = contact_in_use && !a.contact_number.empty() && active_lines_ == 1;
            // A call needs exactly one routing of priority 1, or usable forwarding: a flat with
            // two rows of priority 1 and no contact number in use is reported.
            if (first != 1 && !contact_usable) {
                std::string why =
                    first == 0 ? "no routing of priority 1"
                               : std::to_string(first) + " routings of priority 1 (they count as none)";
                if (!contact_in_use)
                    why += " and no contact number in use";
                else if (a.contact_number.empty())
                    why += " and its contact number is in use but empty";
                else
                    why += " and no single active PSTN line for its contact number";
                add_flat(SEVERITY_ERROR, "apartments", row(), "no-first-step",
                         flat(a) + " has " + why + ": a call to it ends at once");
            } else if (contact_in_use && a.contact_number.empty()) {
                add_flat(
                    SEVERITY_WARNING, "apartments", row(), "contact-empty",
                    "the contact number is in use but empty: after the last routing the call ends instead of "
                    "being forwarded");
            }
            // Checked regardless of whether a PSTN line is available.
            if (contact_in_use && !a.contact_number.empty()) {
                if (char c = unsafe_number_char(a.contact_number)) {
                    add_flat(SEVERITY_ERROR, "apartments", row(), "contact-unsafe",
                             "contact number " + quoted(a.contact_number) + " holds " + char_name(c) +
                                 ": it cannot be dialled");
                }
            }
        }
    }

    // ---- call_routings ----

    void routings() {
        for (const Apartment& a : b_.apartments) {
            // Never null: flat_index returns its static empty index for unknown ids.
            const FlatIndex* f = flat_index(id_key(a.id));
            flat_routings(a, *f);
        }
        // Routings of no flat, in the order of their apartment ids.
        std::vector<std::pair<long long, size_t>> orphans;
        // Only spans whose apartment is kNoFlat are orphans; dense_ also holds gaps between ids.
        auto take = [&](const FlatIndex& f) {
            if (f.apartment != kNoFlat) return;
            // Sorted by the numeric value of the apartment id text, ties by routing position; a
            // NULL id sorts as 0.
            for (size_t i : f.routings) orphans.emplace_back(number(b_.routings[i].apartment_id), i);
        };
        for (const FlatIndex& f : dense_) take(f);
        for (const auto& f : sparse_) take(f.second);
        std::sort(orphans.begin(), orphans.end());
        for (const auto& o : orphans) {
            add_flat(SEVERITY_WARNING, "call_routings", routing_row(b_.routings[o.second]), "routing-no-flat",
                     "belongs to no flat: it is never used");
        }
    }

    // The routings of one flat, by priority.
    void flat_routings(const Apartment& a, const FlatIndex& f) {
        // Sorted by priority, NULL last.
        const Span& rows = f.routings;
        // How far a call gets: priority 1, 2, ... as long as each exists
        // exactly once.
        auto count = [&](long long p) {
            size_t n = 0;
            for (size_t i : rows) n += !b_.routings[i].priority_null && b_.routings[i].priority_number == p;
            return n;
        };
        // stop is the first priority not stored exactly once: priorities 1, 2, 2, 4 give count(1)
        // = 1, count(2) = 2, so stop = 2.
        long long stop = 1;
        while (count(stop) == 1) ++stop;
        long long duplicate_reported = 0;
        bool any_reported = false;
        // A priority equal to stop that has a row has more than one, so every remaining single
        // priority above stop is unreached.
        for (size_t i : rows) {
            const Routing& r = b_.routings[i];
            const long long p = r.priority_number;
            if (r.priority_null) {
                add_flat(SEVERITY_WARNING, "call_routings", routing_row(r), "priority-unreached",
                         "the priority is NULL: this step of " + flat(a) + " is never reached");
            } else if (count(p) > 1) {
                // Sorted by priority: the copies of one priority follow each other.
                if (!any_reported || duplicate_reported != p) {
                    add_flat(SEVERITY_ERROR, "call_routings", routing_row(r), "priority-duplicate",
                             "priority " + r.priority + " is stored " + std::to_string(count(p)) +
                                 " times for " + flat(a) +
                                 ": the step counts as missing, none of them rings and the call moves on to "
                                 "the contact "
                                 "number");
                    duplicate_reported = p;
                    any_reported = true;
                }
                // Duplicates get neither entry nor ring-time checks.
                continue;
            } else if (p > stop || p < 1) {
                add_flat(SEVERITY_WARNING, "call_routings", routing_row(r), "priority-unreached",
                         "priority " + r.priority + " of " + flat(a) + " is never reached: " +
                             (p < 1 ? std::string("priorities start at 1")
                                    : "there is no single routing of priority " + std::to_string(stop)));
            }
            // Entries are checked for reached and unreached steps alike.
            entries(r, a, f.phones);
            // number reads "" and text without digits as 0, which counts as not positive.
            if (r.ring_time_null || number(r.ring_time) <= 0) {
                add_flat(SEVERITY_ERROR, "call_routings", routing_row(r), "ring-time",
                         "ring time " + (r.ring_time_null ? std::string("NULL") : quoted(r.ring_time)) +
                             " is not positive: the step rings until the caller hangs up, later steps and "
                             "the contact "
                             "number are never reached");
            }
        }
    }

    // Identifies a routing by apartment and priority, NULL spelled out.
    static std::string routing_row(const Routing& r) {
        return "apartment " + (r.apartment_id_null ? std::string("NULL") : r.apartment_id) + " priority " +
               (r.priority_null ? std::string("NULL") : r.priority);
    }

    void entries(const Routing& r, const Apartment& a, const Span& phones) {
        // Parsed the way callrouter splits and trims the list.
        const std::vector<std::string> list = routing_entries(r.sip_accounts);
        if (list.empty()) {
            add_flat(SEVERITY_WARNING, "call_routings", routing_row(r), "routing-empty",
                     "names no phone: the step rings nobody and the call moves on");
            return;
        }
        // Exactly one matching door module counts as a concierge.
        const bool concierge_found = b_.concierges.size() == 1;
        auto no_concierge = [&] {
            return std::to_string(b_.concierges.size()) +
                   " door modules are named Concierge… (one is needed)";
        };
        bool rings = false;
        size_t inactive = 0;
        for (const std::string& e : list) {
            size_t n = 0;
            const Account* phone = nullptr;
            // Matches on the exact name among the flat's phones, configured or not.
            for (size_t p : phones) {
                if (b_.accounts[p].name == e) {
                    ++n;
                    phone = &b_.accounts[p];
                }
            }
            // A single match rings only when it is rung; otherwise it counts as inactive.
            if (n == 1) {
                if (phone->rung)
                    rings = true;
                else
                    ++inactive;
                continue;
            }
            const std::string entry = e.empty() ? "an empty entry" : "entry " + quoted(e);
            // An unmatched entry starting with "concierge" stands for the concierge and is no
            // fault when there is one.
            if (n == 0 && starts_with_concierge(e)) {
                if (concierge_found)
                    rings = true;
                else
                    add_flat(
                        SEVERITY_ERROR, "call_routings", routing_row(r), "no-concierge",
                        entry + " stands for the concierge, but " + no_concierge() + ": nobody rings for it");
                continue;
            }
            // Any other unmatched or ambiguous entry is reported; the concierge rings for it when
            // there is one.
            std::string what = n == 0 ? " names no phone of " + flat(a)
                                      : " names " + std::to_string(n) + " phones of " + flat(a);
            if (concierge_found) {
                rings = true;
                add_flat(SEVERITY_ERROR, "call_routings", routing_row(r), "entry-not-a-phone",
                         entry + what + ": the concierge rings instead");
            } else {
                add_flat(SEVERITY_ERROR, "call_routings", routing_row(r), "entry-not-a-phone",
                         entry + what + " and " + no_concierge() + ": nobody rings for it");
            }
        }
        // Warns only when nothing in the step rings and some named phone is inactive.
        if (!rings && inactive > 0) {
            add_flat(SEVERITY_WARNING, "call_routings", routing_row(r), "only-inactive",
                     "every phone it names is inactive: the step rings nobody and the call moves on");
        }
    }

    const Building& b_;
    const CheckOptions& options_;
    std::vector<Finding> findings_, flat_findings_;
    // Never inserts: an unknown id gets a shared static empty index, so the flats thread can look
    // up without changing sparse_.
    const FlatIndex* flat_index(long long apartment_id) const {
        static const FlatIndex none;
        // Only non-negative ids below the dense size index the table.
        if (apartment_id >= 0 && static_cast<unsigned long long>(apartment_id) < dense_.size())
            return &dense_[apartment_id];
        auto it = sparse_.find(apartment_id);
        return it == sparse_.end() ? &none : &it->second;
    }
    // Inserts an empty index for an unknown id; called only from index_flats.
    FlatIndex& flat_at(long long apartment_id) {
        if (apartment_id >= 0 && static_cast<unsigned long long>(apartment_id) < dense_.size())
            return dense_[apartment_id];
        return sparse_[apartment_id];
    }

    std::vector<size_t> routing_order_, phone_order_;
    // Empty when ids are not dense enough; every id then lives in sparse_.
    std::vector<FlatIndex> dense_;                     // by apartment id, for ids 0 .. size-1
    std::unordered_map<long long, FlatIndex> sparse_;  // every other apartment id
    std::vector<size_t> number_uses_;                  // per apartment: flats with its caller number
    std::vector<size_t> username_uses_;                // per account: accounts with its user name
    std::unordered_map<std::string, std::string> username_tables_;  // per shared user name: its tables
    // Description to positions in the templates vector.
    std::unordered_map<std::string, std::vector<size_t>> templates_;
    std::set<std::string> door_module_names_;
    size_t active_lines_ = 0;
};

}  // namespace

std::vector<Finding> check_building(const Building& b, const CheckOptions& options) {
    // The Checker lives only for this call; the findings are returned by value.
    return Checker(b, options).run();
}

// ---- Reporting ----

const char* severity_name(Severity s) { return s == SEVERITY_ERROR ? "error" : "warning"; }

// Produces "severity: table row: message [code]".
std::string finding_line(const Finding& f) {
    return std::string(severity_name(f.severity)) + ": " + f.table + " " + f.row + ": " + f.message + " [" +
           f.code + "]";
}

// A JSON array with one object per line; an empty list gives "[]" and a newline.
std::string findings_json(const std::vector<Finding>& findings) {
    std::string out = "[";
    for (size_t i = 0; i < findings.size(); ++i) {
        const Finding& f = findings[i];
        // A comma separates objects; every object starts on a new line indented by one blank.
        out += i ? ",\n " : "\n ";
        out += "{\"severity\": " + json_string(severity_name(f.severity)) +
               ", \"table\": " + json_string(f.table) + ", \"row\": " + json_string(f.row) +
               ", \"code\": " + json_string(f.code) + ", \"message\": " + json_string(f.message) + "}";
    }
    out += findings.empty() ? "]\n" : "\n]\n";
    return out;
}

// ---- Dialplan ----

namespace {

std::string trimmed(const std::string& s) {
    // Trims blanks, tabs, CR and LF on both ends; all-blank text gives the empty string.
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    const size_t z = s.find_last_not_of(" \t\r\n");
    return s.substr(a, z + 1 - a);
}

// A configuration line without its comment: ';' starts one unless
// escaped as "\;".
std::string without_comment(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        // A ';' preceded by a backslash is kept, backslash included; the first unescaped ';' cuts
        // the line.
        if (line[i] == ';' && (i == 0 || line[i - 1] != '\\')) return line.substr(0, i);
    }
    return line;
}

int read_dialplan(const std::string& path, int depth, std::vector<std::string>* contexts,
                  std::string* error) {
    // The file is opened before the depth is checked, so an unreadable file is reported first.
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the dialplan " + path + ": " + strerror(errno);
        return -1;
    }
    // More than ten nested includes are taken as a file including itself.
    if (depth > 10) {
        *error = "the dialplan " + path + " includes itself";
        return -1;
    }
    // Relative includes are resolved against the including file's directory, "." when the path has
    // no slash.
    const std::string dir =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.find_last_of('/'));
    std::string line;
    bool block_comment = false;
    while (std::getline(in, line)) {
        // Inside a block comment, lines are skipped until "--;", whose remainder is then read.
        if (block_comment) {
            const size_t end = line.find("--;");
            if (end == std::string::npos) continue;
            line = line.substr(end + 3);
            block_comment = false;
        }
        // Only one block comment per line is removed; one left open carries over to the following
        // lines.
        const size_t start = line.find(";--");
        if (start != std::string::npos) {
            const size_t end = line.find("--;", start + 3);
            if (end == std::string::npos) {
                block_comment = true;
                line = line.substr(0, start);
            } else {
                line = line.substr(0, start) + line.substr(end + 3);
            }
        }
        const std::string l = trimmed(without_comment(line));
        if (l.rfind("#include", 0) == 0 || l.rfind("#tryinclude", 0) == 0) {
            // The second character tells "#tryinclude" from "#include"; 11 and 8 are the lengths
            // of those words.
            const bool optional = l[1] == 't';
            std::string file = trimmed(l.substr(optional ? 11 : 8));
            // Quotes or angle brackets are removed by dropping the first and last character.
            if (file.size() >= 2 && (file.front() == '"' || file.front() == '<'))
                file = file.substr(1, file.size() - 2);
            if (file.empty()) continue;
            if (file[0] != '/') file = dir + "/" + file;
            std::string sub_error;
            // A failing #tryinclude is ignored; contexts found before any failure stay in the
            // list.
            if (read_dialplan(file, depth + 1, contexts, &sub_error) != 0 && !optional) {
                *error = sub_error;
                return -1;
            }
            continue;
        }
        // A context is a line starting with "[".
        if (l.size() < 2 || l[0] != '[') continue;
        const size_t close = l.find(']');
        if (close == std::string::npos) continue;
        const std::string options = l.substr(close + 1);
        // Options after the closing bracket holding '!' mark a template section, which defines no
        // context.
        if (options.find('!') != std::string::npos) continue;  // a template, no context
        // Names are kept in file order, duplicates included.
        contexts->push_back(trimmed(l.substr(1, close - 1)));
    }
    return 0;
}

}  // namespace

int dialplan_contexts(const std::string& path, std::vector<std::string>* contexts, std::string* error) {
    // Starts at depth 0; contexts is appended to, not cleared.
    return read_dialplan(path, 0, contexts, error);
}

std::vector<std::string> template_contexts(const std::string& text) {
    std::vector<std::string> contexts;
    // Reads the template text line by line with comments removed.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string l = trimmed(without_comment(line));
        const size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trimmed(l.substr(0, eq));
        // The key is compared in lower case, so "Context=" counts too.
        for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (key != "context") continue;
        std::string value = l.substr(eq + 1);
        // For "context => name" the split at '=' leaves a leading '>'.
        if (!value.empty() && value[0] == '>') value = value.substr(1);  // "context => name"
        value = trimmed(value);
        // A value holding '%' is not a literal context name and is skipped.
        if (value.empty() || value.find('%') != std::string::npos) continue;
        // Each context is listed once, in order of first appearance.
        if (std::find(contexts.begin(), contexts.end(), value) == contexts.end()) contexts.push_back(value);
    }
    return contexts;
}
