// The database a test runs on: a SQLite file by default; with
// ORVANTA_TEST_DB=postgres a new, empty database on the PostgreSQL server
// that ORVANTA_TEST_POSTGRES_URL names, or with ORVANTA_TEST_POSTGRES_URL_FILE
// (the "pg." tests) on the one whose URL the test cluster wrote to that
// file; dropped when the test process ends. The same test then shows the same behaviour on both
// engines.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "db/db.h"

namespace orvanta::testing {

// The tests run on PostgreSQL.
bool OnPostgres();

// A new database: SQLite at `file`, or a fresh PostgreSQL database. Fails the
// calling test (and returns null) when it cannot be made.
std::unique_ptr<db::DB> OpenTestDatabase(const std::filesystem::path& file);

// The same in two steps, for tests that open one database more than once, as
// servers sharing it do: where a new database is (the path `file`, or the
// URL of a fresh PostgreSQL database), and a handle on it.
std::string NewTestDatabase(const std::filesystem::path& file);
std::unique_ptr<db::DB> OpenDatabaseAt(const std::string& where);

// Makes every insert into `table` fail with `message` (as a constraint
// failure on SQLite, whose RAISE(ABORT) is one, and on PostgreSQL alike), until
// AllowInserts takes it back. For tests of what a failed step leaves behind.
void RefuseInserts(db::DB& db, const std::string& table, const std::string& message);
void AllowInserts(db::DB& db, const std::string& table);

// The URL of a new, empty PostgreSQL database on the test server (empty
// when the tests do not run on PostgreSQL), for a server binary a test starts.
std::string NewPostgresDatabaseURL();

}  // namespace orvanta::testing
