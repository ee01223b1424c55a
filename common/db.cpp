#include "db.h"

#include <errmsg.h>
#include <errno.h>
#include <mysqld_error.h>
#include <stdio.h>
#include <time.h>

#include "client_start.h"
#include "monotonic_clock.h"

thread_local MYSQL* conn = nullptr;

namespace {
thread_local bool connection_lost = false;
}

namespace {

// Sets the timeouts and connects `handle` with the fixed values.
bool connect_handle(MYSQL* handle) {
    const unsigned int connect_timeout = DB_CONNECT_TIMEOUT;
    const unsigned int read_timeout = DB_READ_TIMEOUT;
    const unsigned int write_timeout = DB_WRITE_TIMEOUT;
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    return mysql_real_connect(handle, "localhost", "root", "mivrak", "vemo", 0, nullptr, 0) != nullptr;
}

}  // namespace

int db_open() {
    client_start();
    conn = mysql_init(nullptr);
    if (!conn) return DB_OPEN_NO_HANDLE;
    if (!connect_handle(conn)) return DB_OPEN_NO_CONNECTION;
    return DB_OPEN_OK;
}

MYSQL* db_open_another() {
    client_start();
    MYSQL* handle = mysql_init(nullptr);
    if (handle && !connect_handle(handle)) {
        mysql_close(handle);
        handle = nullptr;
    }
    return handle;
}

const char* db_open_error(int opened) {
    return opened == DB_OPEN_NO_HANDLE || !conn ? "out of memory" : mysql_error(conn);
}

void db_close() {
    if (conn) mysql_close(conn);
    conn = nullptr;
}

void sql_append_value(std::string& stmt, const char* value) {
    if (value) sql_append_value(stmt, std::string(value));
}

void sql_append_value(std::string& stmt, const std::string& value) {
    for (char c : value) {
        // Doubling the quote works whatever the server's backslash mode is.
        if (c == '\'')
            stmt += "''";
        else if (c == '\\')
            stmt += "\\\\";
        else if (c == '\0')
            stmt += "\\0";
        else
            stmt += c;
    }
}

std::string sql(const char* text, std::initializer_list<std::string> values) {
    std::string stmt;
    auto value = values.begin();
    for (const char* p = text; *p; ++p) {
        if (*p == '?' && value != values.end()) {
            sql_append_value(stmt, *value++);
        } else {
            stmt += *p;
        }
    }
    return stmt;
}

void db_row_columns(MYSQL_RES* res, MYSQL_ROW row, std::vector<std::string>* cols, std::vector<bool>* nulls) {
    unsigned int n = mysql_num_fields(res);
    unsigned long* lengths = mysql_fetch_lengths(res);
    if (cols) cols->clear();
    if (nulls) nulls->clear();
    for (unsigned int i = 0; i < n; ++i) {
        if (cols) {
            if (row[i] && lengths)
                cols->emplace_back(row[i], lengths[i]);
            else
                cols->emplace_back();
        }
        if (nulls) nulls->push_back(row[i] == nullptr);
    }
}

void db_statement_failed() {
    if (!conn) return;
    const unsigned int err = mysql_errno(conn);
    // Client errors (2000 and up) are all about the connection; of the
    // server's, those that end a statement half way.
    if (err >= CR_MIN_ERROR || err == ER_SERVER_SHUTDOWN || err == ER_QUERY_INTERRUPTED ||
        err == ER_LOCK_WAIT_TIMEOUT || err == ER_CONNECTION_KILLED || err == ER_STATEMENT_TIMEOUT) {
        connection_lost = true;
    }
    fprintf(stderr, "%s: database: %s (%u)\n", program_invocation_short_name, mysql_error(conn), err);
}

bool db_lost() { return connection_lost; }

void db_clear_lost() { connection_lost = false; }

namespace {

thread_local bool reconnecting = false;

// A lookup that failed with one of these may be sent again on a new
// connection: the old one was found closed when the statement was to be
// sent, or the server ended it (shutting down, or killed it); a read
// changes nothing. A connection lost while waiting for the result (a
// stuck server, a lock, the read timeout) is not tried again: that would
// only double the wait.
bool lookup_may_be_repeated(unsigned int err) {
    return err == CR_SERVER_GONE_ERROR || err == ER_SERVER_SHUTDOWN || err == ER_CONNECTION_KILLED;
}

// Reconnecting is for a kept connection that a restart ended before the
// step began using it. Once a statement of the step has failed for good,
// the step carries on as on a lost connection: every further statement
// fails, nothing is written on the strength of lookups that failed.
bool may_reconnect() { return reconnecting && !connection_lost; }

// Replaces a kept connection that turned out to be gone. Returns true
// with `conn` connected anew; false with the reason said and the
// connection counted as lost.
bool reconnect_after_failure() {
    fprintf(stderr, "%s: database: %s (%u); connecting anew\n", program_invocation_short_name,
            mysql_error(conn), mysql_errno(conn));
    MYSQL* gone = conn;
    conn = nullptr;
    const int opened = db_open_waiting(DB_CONNECT_TIMEOUT);
    mysql_close(gone);
    if (opened == DB_OPEN_OK) return true;
    connection_lost = true;
    fprintf(stderr, "%s: database: no new connection: %s\n", program_invocation_short_name,
            db_open_error(opened));
    return false;
}

// Sends a lookup and stores its result; null (nothing said yet) when the
// statement failed or gave no result set.
MYSQL_RES* query_and_store(const std::string& stmt, bool* query_failed) {
    *query_failed = mysql_real_query(conn, stmt.data(), stmt.size()) != 0;
    return *query_failed ? nullptr : mysql_store_result(conn);
}

}  // namespace

void db_reconnect_when_gone(bool on) { reconnecting = on; }

int db_open_waiting(int seconds) {
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
        const int opened = db_open();
        if (opened != DB_OPEN_NO_CONNECTION) return opened;
        const unsigned int err = mysql_errno(conn);
        if ((err != CR_CONNECTION_ERROR && err != CR_CONN_HOST_ERROR) || monotonic_seconds() + 0.1 > deadline)
            return opened;
        db_close();
        const timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int db_lookup(const std::string& stmt, std::vector<std::string>* cols, unsigned long long* rows,
              std::vector<bool>* nulls) {
    if (rows) *rows = 0;
    if (!conn) return DB_QUERY_FAILED;
    bool query_failed = false;
    MYSQL_RES* res = query_and_store(stmt, &query_failed);
    if (!res && may_reconnect() && lookup_may_be_repeated(mysql_errno(conn)) && reconnect_after_failure()) {
        res = query_and_store(stmt, &query_failed);
    }
    if (!conn) return DB_QUERY_FAILED;
    if (query_failed) {
        db_statement_failed();
        return DB_QUERY_FAILED;
    }
    if (!res) {
        if (mysql_errno(conn) != 0) db_statement_failed();
        return DB_NO_RESULT;
    }
    unsigned long long n = mysql_num_rows(res);
    if (rows) *rows = n;
    int status = DB_ROW_COUNT;
    if (n == 1) {
        MYSQL_ROW row = mysql_fetch_row(res);
        if (row) {
            db_row_columns(res, row, cols, nulls);
            status = DB_ROW;
        } else {
            status = DB_ROW_UNREADABLE;
        }
    }
    mysql_free_result(res);
    return status;
}

int db_exec(const std::string& stmt) {
    if (!conn) return -1;
    int failed = mysql_real_query(conn, stmt.data(), stmt.size());
    // A write is sent again only when it certainly was not carried out:
    // the connection was found closed when it was to be sent. Lost while
    // the server was at it, it may have been made; twice would be worse.
    if (failed && may_reconnect() && mysql_errno(conn) == CR_SERVER_GONE_ERROR && reconnect_after_failure()) {
        failed = mysql_real_query(conn, stmt.data(), stmt.size());
    }
    if (!conn) return -1;
    if (failed) {
        db_statement_failed();
        return -1;
    }
    // Drain a result set should the statement have produced one.
    if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
    return 0;
}
