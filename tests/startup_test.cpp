// Start-up of the real binary: options, password, configuration, folders,
// database, the fatal entries and the removal of what deleted bots left,
// each run in a fresh working folder.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>
#include <sstream>

#include <nlohmann/json.hpp>

#include "crypto/keys.h"
#include "db/bots.h"
#include "db/db.h"
#include "support/http_client.h"
#include "support/process.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// Runs the server in `cwd` until it ends or reports that it serves.
struct ServerRun {
  // Filled by Wait() once the process is gone. A run that reached serving was killed by runServer,
  // so its exit_code says nothing about the server; the tests read exit_code where they expect the
  // server to end by itself.
  ProcessResult result;
  // True when the sign-in line appeared and the process was still alive just after it.
  bool serving = false;
};

// Returns with the child already dead, so a caller can look at the files it left or start another
// server in the same folder and on the same port. `args` holds the options alone and is taken by
// value because the binary's path is put in front of it.
ServerRun runServer(const TempDir& cwd, const TempDir& home, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {}) {
  args.insert(args.begin(), testing::ServerBinary());
  ProcessOptions opts;
  opts.cwd = cwd.path();
  opts.env = std::move(env);
  opts.env.emplace_back("HOME", home.path().string());
  // Keeps values from the tester's own environment out of the run. PasswordFromEnvironment passes
  // ORVANTA_PASSWORD through `env` although it is listed here, so it relies on `env` winning over
  // this list.
  opts.unset_env = {"ORVANTA_PASSWORD", "ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
  ChildProcess child(args, opts);
  ServerRun run;
  // The engine prints its listen address once it is bound; a listener that
  // fails ends the process with a fatal entry instead.
  run.serving = child.WaitForOutput("to sign in\n", std::chrono::seconds(30)) && child.Running();
  // SIGKILL skips the orderly shutdown, so a serving run ends at once. Whatever a test expects on
  // disk must therefore have been written before the sign-in line came out.
  if (child.Running()) child.Kill(SIGKILL);
  run.result = child.Wait();
  return run;
}

// The log entries on stderr, one JSON object per line.
std::vector<nlohmann::json> entries(const std::string& err) {
  std::vector<nlohmann::json> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON, such as the usage text, gives a discarded
    // value, which is no object and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

// A fatal entry ends the process, so it is the last one logged. Output without entries gives a
// null value, on which value() throws, and gtest reports that as a failure.
nlohmann::json lastEntry(const std::string& err) {
  auto all = entries(err);
  return all.empty() ? nlohmann::json() : all.back();
}

// No case gives a password, so these results also show that options are handled before the
// password is asked for: help exits 0 and a bad option exits 2. The cases share one folder, which
// lets the single check after the loop cover them all.
TEST(Startup, OptionErrorsAndHelp) {
  TempDir cwd, home;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    // Compared as a prefix of stderr, since the usage text follows it in each case.
    const char* firstLine;
  };
  const Case kCases[] = {
      {"help", {"-h"}, 0, "Usage of orvanta:"},
      {"long help", {"--help"}, 0, "Usage of orvanta:"},
      {"unknown option", {"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {"bad port", {"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {"missing value", {"-password"}, 2, "flag needs an argument: -password"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerRun run = runServer(cwd, home, c.args);
    EXPECT_EQ(run.result.exit_code, c.exit);
    EXPECT_THAT(run.result.err, StartsWith(c.firstLine));
    EXPECT_THAT(run.result.err, HasSubstr("  -port int\n    \tPort to listen on\n"));
    EXPECT_THAT(run.result.err, HasSubstr("  -password string\n    \tPassword for encrypting private keys\n"));
  }
  EXPECT_FALSE(std::filesystem::exists(cwd / "config.yaml")) << "nothing is written before the options parse";
}

// runServer unsets the environment variable, so neither source supplies a password here. The three
// missing paths show that the refusal comes before the default config, the database and the
// folders are made.
TEST(Startup, RefusesToRunWithoutPassword) {
  TempDir cwd, home;
  ServerRun run = runServer(cwd, home, {});
  EXPECT_NE(run.result.exit_code, 0);
  EXPECT_FALSE(run.serving);
  EXPECT_THAT(run.result.err, HasSubstr("key password is required"));
  EXPECT_FALSE(std::filesystem::exists(cwd / "config.yaml"));
  EXPECT_FALSE(std::filesystem::exists(cwd / "orvanta.db"));
  EXPECT_FALSE(std::filesystem::exists(cwd / "content"));
}

TEST(Startup, FirstStartWritesDefaultsAndCreatesFolders) {
  TempDir cwd, home;
  // Both starts use this port. That works because runServer waits for the first process to end
  // before it returns.
  std::string port = std::to_string(testing::FreePort());
  ServerRun first = runServer(cwd, home, {"-password", "secret", "-port", port});
  ASSERT_TRUE(first.serving) << first.result.err;
  EXPECT_THAT(first.result.out, HasSubstr("Config file not found, creating default config\n"));
  struct stat st{};
  ASSERT_EQ(stat((cwd / "config.yaml").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: the owner may write, everybody
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const char* dir : {"content", "archive"}) {
    ASSERT_EQ(stat((cwd / dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  }
  EXPECT_TRUE(std::filesystem::exists(cwd / "orvanta.db"));

  // After the listen address, the address to open.
  EXPECT_THAT(first.result.out, HasSubstr("[ORVANTA-debug] Listening and serving HTTP on :" + port +
                                          "\n[ORVANTA-debug] Open http://localhost:" + port +
                                          "/ in a browser with a Nostr signer extension (NIP-07) to sign in\n"));

  // The second start finds the file; with public_url set, that is the address to open.
  testing::WriteFile(cwd / "config.yaml", testing::ReadFile(cwd / "config.yaml") + "public_url: https://bots.example.org\n");
  ServerRun second = runServer(cwd, home, {"-password", "secret", "-port", port});
  ASSERT_TRUE(second.serving) << second.result.err;
  EXPECT_THAT(second.result.out, ::testing::Not(HasSubstr("Config file not found")));
  // The configured origin has no trailing slash, the printed address does, and the listening port
  // is not added to it.
  EXPECT_THAT(second.result.out, HasSubstr("Open https://bots.example.org/ in a browser"));
}

// The variable alone is enough to serve. The second check guards the log: the password must not
// show up on stderr.
TEST(Startup, PasswordFromEnvironment) {
  TempDir cwd, home;
  std::string port = std::to_string(testing::FreePort());
  ServerRun run = runServer(cwd, home, {"-port", port}, {{"ORVANTA_PASSWORD", "from env"}});
  EXPECT_TRUE(run.serving) << run.result.err;
  EXPECT_THAT(run.result.err, ::testing::Not(HasSubstr("from env")));
}

// Each case runs in a fresh folder holding the same set of broken files, and picks one through its
// config or options. A failed start must exit with 1, unlike the 2 of an option error, and its
// fatal entry must be the last one logged.
TEST(Startup, OverridesAndFatalEntries) {
  TempDir home;
  struct Case {
    const char* name;
    std::string configYAML;  // written as config.yaml when not empty
    std::vector<std::string> args;
    const char* fatal;
    // A prefix rather than the full text, so a case can leave out whatever follows it in the
    // error.
    const char* errorPrefix;
    // True asserts nothing; the loop adds its check for false alone.
    bool writesDefaultFile = true;  // false: a failure must leave no config.yaml behind
  };
  // One port does for all the cases, because none of them may get as far as serving.
  std::string port = std::to_string(testing::FreePort());
  const Case kCases[] = {
      {"missing -config file", "", {"-config", "nowhere.yaml"}, "Failed to load config", "error reading config file: ",
       false},
      {"bad port in file", "server_port: abc\n", {}, "Failed to load config", "failed to parse config: "},
      {"database folder missing", "", {"-db", "no/such/folder/x.db"}, "Failed to connect to database",
       "failed to connect to database: "},
      {"database not a database", "db:\n  path: bad.db\n", {}, "Failed to connect to database", "failed to connect to database: "},
      {"content root is a file", "bot:\n  content_dir: afile\n", {}, "Failed to create content directory", ""},
      {"archive root is a file", "bot:\n  archive_dir: afile\n", {}, "Failed to create archive directory", ""},
      {"empty content root", "bot:\n  content_dir: \"\"\n", {}, "Failed to create content directory",
       "mkdir : no such file or directory"},
      {"key file not an object", "bot:\n  keys_file: badkeys.json\n", {}, "Failed to initialize key store",
       "failed to load keys: "},
      {"allowed_npub not an npub", "allowed_npub: npub1nope\n", {}, "Invalid allowed_npub", ""},
      {"public_url not an origin", "public_url: https://bots.example.org/app\n", {}, "Invalid public_url",
       "failed to parse public_url 'https://bots.example.org/app': an origin has no path, query or fragment"},
      {"empty database path", "db:\n  path: \"\"\n", {}, "Failed to connect to database",
       "failed to connect to database: \"\" names no database file"},
      {"key file is a FIFO", "bot:\n  keys_file: fifo.json\n", {}, "Failed to initialize key store",
       "failed to load keys: fifo.json: not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    if (!c.configYAML.empty()) testing::WriteFile(cwd / "config.yaml", c.configYAML);
    // A regular file where a folder is wanted, so the folder cannot be created there.
    testing::WriteFile(cwd / "afile", "x");
    // Filled with text on purpose: SQLite takes an empty file for a new database, while these
    // bytes lack its file header and are refused.
    testing::WriteFile(cwd / "bad.db", std::string(4096, 'x'));
    // Valid JSON of the wrong shape: the file parses, but an array is not the object a key file
    // has to be.
    testing::WriteFile(cwd / "badkeys.json", "[\"not an object\"]");
    // Opening a FIFO for reading blocks until a writer appears, and none does here. The server has
    // to look at the file type first; otherwise it would hang, be killed by runServer and miss the
    // exit code 1.
    ASSERT_EQ(::mkfifo((cwd / "fifo.json").c_str(), 0600), 0);
    std::vector<std::string> args = c.args;
    // Every case gets a password, so none can fail for the lack of one before reaching its own
    // fault.
    args.insert(args.end(), {"-password", "secret", "-port", port});
    ServerRun run = runServer(cwd, home, args);
    ASSERT_FALSE(run.serving);
    EXPECT_EQ(run.result.exit_code, 1);
    auto fatal = lastEntry(run.result.err);
    EXPECT_EQ(fatal.value("level", ""), "fatal") << run.result.err;
    EXPECT_EQ(fatal.value("msg", ""), c.fatal);
    EXPECT_THAT(fatal.value("error", ""), StartsWith(c.errorPrefix));
    // A file named with -config must exist already. Writing defaults in its place would hide a
    // mistyped path.
    if (!c.writesDefaultFile) {
      EXPECT_FALSE(std::filesystem::exists(cwd / "config.yaml")) << "no default file for a named config";
    }
  }
}

// Two servers on one key file would save over each other's keys: the second
// stops before serving and the first goes on.
TEST(Startup, SecondServerOnTheSameKeyFileIsFatal) {
  // Both servers run in one folder and so share keys.json, but each gets its own port, so a port
  // clash cannot be what stops the second.
  TempDir cwd, home;
  ProcessOptions opts;
  opts.cwd = cwd.path();
  opts.env = {{"HOME", home.path().string()}};
  opts.unset_env = {"ORVANTA_PASSWORD", "ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
  const int port = testing::FreePort();
  // Started directly rather than with runServer, which would kill it before the second server
  // runs.
  ChildProcess first({testing::ServerBinary(), "-password", "secret", "-port", std::to_string(port)}, opts);
  // The first must be up, and so hold the lock, before the second tries for it.
  ASSERT_TRUE(first.WaitForOutput("Listening and serving HTTP")) << first.Stderr();

  ServerRun second = runServer(cwd, home, {"-password", "secret", "-port", std::to_string(testing::FreePort())});
  ASSERT_FALSE(second.serving);
  EXPECT_EQ(second.result.exit_code, 1);
  auto fatal = lastEntry(second.result.err);
  EXPECT_EQ(fatal.value("level", ""), "fatal") << second.result.err;
  EXPECT_EQ(fatal.value("msg", ""), "Failed to initialize key store");
  EXPECT_EQ(fatal.value("error", ""), "key file keys.json is in use by another server (keys.json.lock is locked)");
  // The refused start must leave the first server undisturbed: still running and still answering
  // requests.
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(testing::HttpGet(port, "/health").status, 200);
}

// A database file the server may not write would start it cleanly and fail
// at the first write; start-up refuses it instead.
TEST(Startup, ReadOnlyDatabaseIsFatal) {
  TempDir cwd, home;
  std::string port = std::to_string(testing::FreePort());
  // This run creates a complete database, so the failure of the next one can come from the missing
  // write permission alone.
  ASSERT_TRUE(runServer(cwd, home, {"-password", "secret", "-port", port}).serving);
  if (!testing::MakeReadOnly(cwd / "orvanta.db")) GTEST_SKIP() << "cannot make a file read-only for this user";
  ServerRun run = runServer(cwd, home, {"-password", "secret", "-port", port});
  ASSERT_FALSE(run.serving);
  EXPECT_EQ(run.result.exit_code, 1);
  auto fatal = lastEntry(run.result.err);
  EXPECT_EQ(fatal.value("msg", ""), "Failed to connect to database") << run.result.err;
  EXPECT_EQ(fatal.value("error", ""), "failed to connect to database: database file ./orvanta.db is read-only");
}

// The port option wins over the configuration's server_port: the address
// logged and listened on is the option's.
TEST(Startup, PortOptionWinsOverConfiguration) {
  // The two ports differ, so the logged address tells which source won.
  TempDir cwd, home;
  testing::WriteFile(cwd / "config.yaml", "server_port: 8765\n");
  ServerRun run = runServer(cwd, home, {"-password", "secret", "-port", "9000"});
  nlohmann::json starting;
  // The address is logged before the port is bound, so this part of the test holds even where port
  // 9000 is taken and the server ends with an error.
  for (const auto& e : entries(run.result.err)) {
    if (e.value("msg", "") == "Starting server") starting = e;
  }
  ASSERT_TRUE(starting.is_object()) << run.result.err;
  EXPECT_EQ(starting.value("address", ""), ":9000");
  // Listening, unless something else holds port 9000 on this machine.
  if (run.serving) {
    EXPECT_THAT(run.result.out, HasSubstr("Listening and serving HTTP on :9000"));
  }
}

// What a deletion cut short by a crash leaves (its row gone, its key and
// folders there), the folders of a bot deleted with no record of it, and
// posts whose bot was deleted without them: the next start removes them
// before it serves, one line per kind, and keeps everything else.
TEST(Startup, RemovesWhatDeletedBotsLeftBehind) {
  // Three bots cover the outcomes: `live` keeps everything, `cut` is deleted through db::Bots but
  // its key and folders remain, and `earlier` loses its row through a plain SQLite connection,
  // which leaves its post, key and folders.
  TempDir cwd, home;
  namespace fs = std::filesystem;
  constexpr const char* kOwner = "1111111111111111111111111111111111111111111111111111111111111111";
  struct Bot {
    int64_t id = 0;
    std::string pubkey, privkey;
  } live, cut, earlier;
  {
    // The enclosing block closes the database and the key store before the server starts. A lock
    // still held on keys.json would make that start fatal.
    auto database = std::move(*db::DB::New((cwd / "orvanta.db").string()));
    ASSERT_TRUE(database->Initialize());
    // Opened with the same password the server is given below.
    auto keys = std::move(*crypto::NewKeyStore((cwd / "keys.json").string(), "secret"));
    for (Bot* b : {&live, &cut, &earlier}) {
      std::tie(b->pubkey, b->privkey) = *keys->GenerateKey();
      // The encrypted_privkey column gets a filler; the key the test looks for later is the one
      // GenerateKey put into keys.json.
      b->id = database->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) VALUES (?, 's', 'b', ?)",
                             {b->pubkey, kOwner})
                  ->LastInsertID;
      // Two roots for each bot, so the two deleted bots leave 2 x 2 = 4 folders to remove.
      for (const char* root : {"content", "archive"}) {
        fs::create_directories(cwd / root / ("bot_" + std::to_string(b->id)));
        testing::WriteFile(cwd / root / ("bot_" + std::to_string(b->id)) / "a.jpg", "jpeg");
      }
    }
    // `cut` gets no post, so the one post to be removed can only be that of `earlier`.
    ASSERT_TRUE(database->Exec("INSERT INTO posts (bot_id, status) VALUES (?, 'published'), (?, 'published')",
                               {earlier.id, live.id}));
    // This path leaves a record of the deletion, by which the next start knows that the key may go
    // too.
    ASSERT_TRUE(db::Bots(*database).Delete(cut.id, kOwner));
    // Another SQLite client deletes without foreign keys: the post stays.
    sqlite3* raw = nullptr;
    // SQLite enforces foreign keys per connection, and this one does not turn them on. The delete
    // also bypasses db::Bots, so no record of it is made.
    ASSERT_EQ(sqlite3_open((cwd / "orvanta.db").c_str(), &raw), SQLITE_OK);
    const std::string del = "DELETE FROM bots WHERE id = " + std::to_string(earlier.id);
    EXPECT_EQ(sqlite3_exec(raw, del.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  // Starts like a bot folder but has a suffix after the ID. The cleanup must match the whole name,
  // or it would delete this one too.
  const fs::path notOurs = cwd / "content" / ("bot_" + std::to_string(cut.id) + ".old");
  fs::create_directories(notOurs);

  ServerRun run = runServer(cwd, home, {"-password", "secret", "-port", std::to_string(testing::FreePort())});
  ASSERT_TRUE(run.serving) << run.result.err;
  std::map<std::string, nlohmann::json> byMsg;
  for (auto& e : entries(run.result.err)) byMsg[e.value("msg", "")] = e;
  // Strips what each log entry carries, so the rest can be compared as a whole: an unexpected
  // extra field fails the test as well as a missing one. It works on a copy, leaving byMsg as it
  // was.
  auto fields = [&](const std::string& msg) {
    nlohmann::json j = byMsg[msg];
    EXPECT_EQ(j.value("level", ""), "info") << msg << "\n" << run.result.err;
    for (const char* k : {"level", "ts", "caller", "msg"}) j.erase(k);
    return j;
  };
  // JSON arrays compare in order, so `cut`, inserted before `earlier`, has to be named first.
  EXPECT_EQ(fields("Removed folders of deleted bots"),
            (nlohmann::json{{"folders", 4}, {"bot_ids", {cut.id, earlier.id}}}));
  // Just `cut`: the raw delete of `earlier` left no record, and a key is not dropped merely
  // because its row is missing.
  EXPECT_EQ(fields("Removed keys of deleted bots"), (nlohmann::json{{"keys", 1}, {"bot_ids", {cut.id}}}));
  EXPECT_EQ(fields("Removed history of deleted bots"), (nlohmann::json{{"posts", 1}, {"bot_ids", {earlier.id}}}));
  // Private keys must stay out of the log, also those of bots being removed.
  for (const Bot* b : {&live, &cut, &earlier}) EXPECT_THAT(run.result.err, Not(HasSubstr(b->privkey)));

  for (const char* root : {"content", "archive"}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(fs::exists(cwd / root / ("bot_" + std::to_string(live.id)) / "a.jpg"));
    EXPECT_FALSE(fs::exists(cwd / root / ("bot_" + std::to_string(cut.id))));
    EXPECT_FALSE(fs::exists(cwd / root / ("bot_" + std::to_string(earlier.id))));
  }
  EXPECT_TRUE(fs::exists(notOurs));
  const std::string keyFile = testing::ReadFile(cwd / "keys.json");
  EXPECT_THAT(keyFile, Not(HasSubstr(cut.pubkey)));
  EXPECT_THAT(keyFile, HasSubstr(live.pubkey));
  EXPECT_THAT(keyFile, HasSubstr(earlier.pubkey)) << "a key without a record of its deletion stays";

  // Nothing is left for the start after.
  ServerRun again = runServer(cwd, home, {"-password", "secret", "-port", std::to_string(testing::FreePort())});
  ASSERT_TRUE(again.serving) << again.result.err;
  EXPECT_THAT(again.result.err, Not(HasSubstr("Removed")));
}

// The file named in the config must not even be created, and the option must not be written back
// into config.yaml.
TEST(Startup, DatabaseOptionWinsOverConfiguration) {
  TempDir cwd, home;
  testing::WriteFile(cwd / "config.yaml", "db:\n  path: from-config.db\n");
  std::string port = std::to_string(testing::FreePort());
  ServerRun run = runServer(cwd, home, {"-password", "secret", "-db", "from-option.db", "-port", port});
  ASSERT_TRUE(run.serving) << run.result.err;
  EXPECT_TRUE(std::filesystem::exists(cwd / "from-option.db"));
  EXPECT_FALSE(std::filesystem::exists(cwd / "from-config.db"));
  EXPECT_EQ(testing::ReadFile(cwd / "config.yaml"), "db:\n  path: from-config.db\n");
}

}  // namespace
}  // namespace orvanta
