// Database layer shared by all four programs: the one process-wide
// connection to the local `vemo` database, quoting of values inside
// statements, and the single-row lookup rule (a lookup counts only when it
// yields exactly one row).
//
// The connection values are fixed (localhost, root, default socket); the
// client library's MYSQL_UNIX_PORT environment variable is the only way to
// point a program at another server, which the tests use.
#ifndef VEMO_DB_H
#define VEMO_DB_H

#include <mysql.h>

#include <initializer_list>
#include <string>
#include <vector>

// The connection; null before db_open and after db_close. Each thread has
// its own (callrouter's FastAGI server runs one call per thread); a program
// of one thread has one.
extern thread_local MYSQL* conn;

// ---- Connection ----

enum DbOpenStatus {
    DB_OPEN_OK = 0,
    DB_OPEN_NO_HANDLE = -1,      // mysql_init gave no handle; conn stays null
    DB_OPEN_NO_CONNECTION = -2,  // connecting failed; conn holds the handle to close
};

// How long the programs wait for the server, in seconds: to connect, and
// for each read or write on the connection. A stuck, stopped or locked
// server thus ends a callrouter step within a few seconds instead of
// holding the door call (the failing statement fails; the connection is
// then gone and every later statement fails at once).
enum {
    DB_CONNECT_TIMEOUT = 2,
    DB_READ_TIMEOUT = 4,
    DB_WRITE_TIMEOUT = 4,
};

// Creates the handle, sets the timeouts above and connects with the fixed
// values. On DB_OPEN_NO_CONNECTION, mysql_error(conn) says why.
int db_open();

// Why db_open failed, for a message: the client library's error, or "out
// of memory" when no handle could be made.
const char* db_open_error(int opened);

// As db_open, but while the server refuses connections or its socket is
// missing (it is being restarted, most likely) connecting is tried again
// every 0.1 s until `seconds` have passed.
int db_open_waiting(int seconds);

// Closes the connection (or the bare handle) if there is one.
void db_close();

// For a connection kept between calls (callrouter's FastAGI server), on
// this thread: when a statement finds the connection gone (the server
// restarted, or ended it), a new one is made (db_open_waiting with the
// connect timeout) and the statement sent once more, saying so on standard
// error. Lookups are sent again when the connection was found closed or
// the server ended it; writes only when the connection was found closed
// before they went out, never when they may have been carried out; nothing
// once a statement has failed for good (db_lost). Off unless switched on.
void db_reconnect_when_gone(bool on);

// A further connection with the same values, for a tool that reads several
// tables at the same time (one thread per connection). Returns null when
// it cannot be made; the caller closes it with mysql_close.
MYSQL* db_open_another();

// ---- Statements ----

// Appends `value` for use between single quotes: a quote is doubled and a
// backslash escaped, every other byte (CR, LF, bytes of 128 and above) is
// copied as it stands. A value holding neither character is appended
// unchanged, so statements read exactly as written.
void sql_append_value(std::string& stmt, const char* value);
void sql_append_value(std::string& stmt, const std::string& value);

// A statement as it reads: `text` with each ? replaced by the next of
// `values`, escaped as sql_append_value does. The text puts the quotes
// around each ? itself, so the call shows the statement it sends:
//   sql("update calls set answered='?' where id='?'", {peer, calls_id})
// A ? inside a value is not a place for the next one. Values left over
// are dropped; a ? without a value stays as it is.
std::string sql(const char* text, std::initializer_list<std::string> values);

// How a lookup ended. Only DB_ROW delivers columns.
enum DbLookupStatus {
    DB_ROW = 0,              // exactly one row, read
    DB_QUERY_FAILED = -1,    // statement rejected
    DB_NO_RESULT = -2,       // no result set
    DB_ROW_UNREADABLE = -3,  // one row counted but none fetched
    DB_ROW_COUNT = -4,       // zero rows or several
};

// Runs a statement that looks for one thing on `conn`. On DB_ROW `cols`
// receives the columns in select-list order as byte strings (NULL as the
// empty text) and `nulls`, if given, which of them were NULL. `rows`, if
// given, receives the row count whenever a result set was stored, else 0.
// The result set is always released.
int db_lookup(const std::string& stmt, std::vector<std::string>* cols, unsigned long long* rows = nullptr,
              std::vector<bool>* nulls = nullptr);

// Sends a statement whose outcome the caller does not read beyond success.
// Returns 0 when the server accepted it, -1 otherwise.
int db_exec(const std::string& stmt);

// Called after a statement on `conn` failed: says so on standard error
// (program name, server's error) and notes whether the connection itself
// failed (see db_lost). db_lookup and db_exec call it themselves.
void db_statement_failed();

// True once a statement failed because the connection did: lost or timed
// out, killed, the server gone or shutting down, a lock wait given up.
// A rejected statement (an unknown table, say) does not count. A program
// that must not act on half-read data checks it before it writes.
bool db_lost();

// Forgets that the connection was lost, for a connection that is used
// again (a long-running server after reconnecting).
void db_clear_lost();

// Copies the columns of a fetched row (NULL as the empty text; `nulls`, if
// given, records which were NULL).
void db_row_columns(MYSQL_RES* res, MYSQL_ROW row, std::vector<std::string>* cols,
                    std::vector<bool>* nulls = nullptr);

#endif
