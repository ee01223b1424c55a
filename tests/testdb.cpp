#include "testdb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "files.h"

std::string source_path(const std::string& rel) { return std::string(VEMO_SOURCE_DIR) + "/" + rel; }

TestDb::TestDb() {
    if (!getenv("MYSQL_UNIX_PORT")) {
        ADD_FAILURE() << "MYSQL_UNIX_PORT is not set: run the tests through scripts/testdb run";
        return;
    }
    db_ = mysql_init(nullptr);
    // CLIENT_MULTI_STATEMENTS lets one exec run a ';'-separated batch, as reset and SQL files
    // need.
    if (!mysql_real_connect(db_, "localhost", "root", "mivrak", "vemo", 0, nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
        ADD_FAILURE() << "cannot connect to the test database: " << mysql_error(db_);
        mysql_close(db_);
        db_ = nullptr;
    }
}

TestDb::~TestDb() {
    if (db_) mysql_close(db_);
}

void TestDb::exec(const std::string& sql) {
    if (!db_) return;
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "statement failed: " << mysql_error(db_) << "\n" << sql;
        return;
    }
    // Each result of a batch is fetched and freed in turn; the connection cannot take a new
    // statement until all are read.
    do {
        if (MYSQL_RES* res = mysql_store_result(db_)) mysql_free_result(res);
    } while (mysql_next_result(db_) == 0);
    // A statement failing partway through a batch only shows here, after the loop stops.
    if (mysql_errno(db_)) ADD_FAILURE() << "statement failed: " << mysql_error(db_) << "\n" << sql;
}

void TestDb::exec_file(const std::string& path) {
    const std::string sql = read_file(path);
    // read_file signals an unreadable file with this text.
    if (sql == "<missing>") {
        ADD_FAILURE() << "cannot read " << path;
        return;
    }
    exec(sql);
}

void TestDb::reset() {
    exec(
        "TRUNCATE apartments; TRUNCATE call_routings; TRUNCATE calls; TRUNCATE door_modules;"
        "TRUNCATE network_settings; TRUNCATE pstn_line; TRUNCATE sip_accounts; TRUNCATE templates");
}

std::vector<Row> TestDb::query(const std::string& sql) {
    std::vector<Row> rows;
    if (!db_) return rows;
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "query failed: " << mysql_error(db_) << "\n" << sql;
        return rows;
    }
    MYSQL_RES* res = mysql_store_result(db_);
    if (!res) return rows;
    unsigned int n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* len = mysql_fetch_lengths(res);
        Row r;
        for (unsigned int i = 0; i < n; ++i) {
            if (row[i])
                r.emplace_back(std::string(row[i], len[i]));
            else
                r.emplace_back(std::nullopt);
        }
        rows.push_back(r);
    }
    mysql_free_result(res);
    return rows;
}

std::string TestDb::value(const std::string& sql) {
    auto rows = query(sql);
    if (rows.empty() || rows[0].empty()) return "<none>";
    return rows[0][0].value_or("");
}

std::string TestDb::quote(const std::string& v) {
    // mysql_real_escape_string needs room for 2n+1 bytes, as each byte may double.
    std::string out(v.size() * 2 + 1, '\0');
    // Without a connection every value quotes as ''.
    unsigned long n = db_ ? mysql_real_escape_string(db_, &out[0], v.data(), v.size()) : 0;
    out.resize(n);
    return "'" + out + "'";
}
