/*
 * Chooses the engine from the environment and makes, opens and drops test databases. On PostgreSQL
 * an admin connection to the base URL creates each database, its name goes into a list guarded by
 * a mutex, and an exit handler drops what the list holds; on SQLite a new database is just the
 * file path. RefuseInserts and AllowInserts put a trigger on a table and take it off.
 */
#include "support/test_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace orvanta::testing {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string serverURL() {
  std::string url = env("ORVANTA_TEST_POSTGRES_URL");
  if (!url.empty()) return url;
  // An unset variable or unreadable file leaves url empty, which NewPostgresDatabaseURL reports as
  // a missing server.
  std::ifstream in(env("ORVANTA_TEST_POSTGRES_URL_FILE"));
  std::getline(in, url);
  return url;
}

// `url` with its database name replaced: the path of a URI, or a "dbname="
// added at the end of a key=value string (the last one counts).
std::string withDatabase(const std::string& url, const std::string& name) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!url.starts_with(scheme)) continue;
    size_t slash = url.find('/', scheme.size());
    size_t query = url.find('?', scheme.size());
    std::string params = query == std::string::npos ? "" : url.substr(query);
    // `//h/a?x=1` with the name b becomes `//h/b?x=1`. A missing slash or query is npos, the
    // largest value, so min picks whichever comes first, also when the only slash is inside the
    // query.
    std::string authority = url.substr(0, std::min(slash, query));
    return authority + "/" + name + params;
  }
  return url + " dbname=" + name;
}

std::mutex mu;
std::vector<std::string> made;  // databases to drop at exit

void dropAll() {
  std::lock_guard lock(mu);
  if (made.empty()) return;
  // This connects to the base database, since a database cannot be dropped from within; FORCE ends
  // sessions that tests left open.
  auto admin = db::DB::NewPostgres(serverURL());
  if (!admin) return;
  for (const std::string& name : made) (void)(*admin)->Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  made.clear();
}

}  // namespace

bool OnPostgres() { return env("ORVANTA_TEST_DB") == "postgres" || !env("ORVANTA_TEST_POSTGRES_URL_FILE").empty(); }

std::string NewPostgresDatabaseURL() {
  if (!OnPostgres()) return "";
  std::string base = serverURL();
  if (base.empty()) {
    ADD_FAILURE() << "no PostgreSQL server: set ORVANTA_TEST_POSTGRES_URL or run through ctest";
    return "";
  }
  static std::atomic<int> counter{0};
  // The pid keeps parallel test processes apart, the counter the calls within one, as in
  // orvanta_test_4711_0.
  std::string name = fmt::format("orvanta_test_{}_{}", getpid(), counter++);
  auto admin = db::DB::NewPostgres(base);
  if (!admin) {
    ADD_FAILURE() << admin.error().text();
    return "";
  }
  // template0: no other session ever holds it, so tests may create theirs at once.
  if (auto r = (*admin)->Exec(fmt::format("CREATE DATABASE {} TEMPLATE template0", name)); !r) {
    ADD_FAILURE() << r.error().text();
    return "";
  }
  std::lock_guard lock(mu);
  // Registered with the first database made; the list is not empty again until dropAll has run.
  if (made.empty()) std::atexit(dropAll);
  made.push_back(name);
  return withDatabase(base, name);
}

void RefuseInserts(db::DB& db, const std::string& table, const std::string& message) {
  // Names and texts come from the tests themselves.
  if (db.driver() == db::Driver::kPostgres) {
    // The function body is itself a quoted text, hence the doubled quotes. 23000 is an integrity
    // constraint violation. The function is shared, so a later call's message replaces an earlier
    // one for other tables too.
    auto fn = db.Exec(fmt::format("CREATE OR REPLACE FUNCTION refuse_insert() RETURNS trigger LANGUAGE plpgsql AS "
                                  "'BEGIN RAISE EXCEPTION ''{}'' USING ERRCODE = ''23000''; END'",
                                  message));
    EXPECT_TRUE(fn) << fn.error().text();
    auto tr = db.Exec(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON {} FOR EACH ROW EXECUTE FUNCTION refuse_insert()",
                                  table));
    EXPECT_TRUE(tr) << tr.error().text();
    return;
  }
  auto tr = db.Exec(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON {} BEGIN SELECT RAISE(ABORT, '{}'); END",
                                table, message));
  EXPECT_TRUE(tr) << tr.error().text();
}

void AllowInserts(db::DB& db, const std::string& table) {
  // PostgreSQL names triggers per table, SQLite per database, so there one table at a time can
  // refuse inserts.
  auto r = db.Exec(db.driver() == db::Driver::kPostgres ? fmt::format("DROP TRIGGER refuse ON {}", table)
                                                       : std::string("DROP TRIGGER refuse"));
  EXPECT_TRUE(r) << r.error().text();
}

std::string NewTestDatabase(const std::filesystem::path& file) {
  return OnPostgres() ? NewPostgresDatabaseURL() : file.string();
}

std::unique_ptr<db::DB> OpenTestDatabase(const std::filesystem::path& file) {
  return OpenDatabaseAt(NewTestDatabase(file));
}

std::unique_ptr<db::DB> OpenDatabaseAt(const std::string& where) {
  auto opened = OnPostgres() ? db::DB::NewPostgres(where) : db::DB::New(where);
  if (!opened) {
    ADD_FAILURE() << opened.error().text();
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace orvanta::testing
