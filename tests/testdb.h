// Test access to the private database server of the test run (started by
// scripts/testdb, found through MYSQL_UNIX_PORT). Tests use it to reset the
// tables, load fixtures and read rows back; the programs under test connect
// on their own with their fixed values.
#ifndef VEMO_TESTDB_H
#define VEMO_TESTDB_H

#include <mysql.h>

#include <optional>
#include <string>
#include <vector>

using Row = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL

class TestDb {
public:
    TestDb();  // connects; fails the test (ADD_FAILURE) when the server is not there
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;

    bool ok() const { return db_ != nullptr; }
    // Empties all eight tables and restarts the id counters.
    void reset();
    // Runs one or more statements separated by ";" (multi-statement);
    // fails the test on an error.
    void exec(const std::string& sql);
    // Runs a file of statements (db/sample.sql, say).
    void exec_file(const std::string& path);
    // Every row of a SELECT.
    std::vector<Row> query(const std::string& sql);
    // The first column of the single row, "" for NULL, "<none>" without a row.
    std::string value(const std::string& sql);
    // A value quoted for a statement (mysql_real_escape_string).
    std::string quote(const std::string& v);

private:
    MYSQL* db_ = nullptr;
};

// Path of a file in the source tree.
std::string source_path(const std::string& rel);

#endif
