/*
 * Checks how LoadConfig finds, creates, merges and converts settings, running it against real
 * files, environment variables and folders. Tests build a Sandbox, put files or variables in it,
 * call Load and compare either the whole Config with Defaults() plus the expected change, or the
 * error text. The working folder, HOME, the umask and the environment belong to the process, so a
 * Sandbox has to exist before anything is set up and its destructor puts the old state back.
 * Table-driven tests make a new Sandbox for each case, so nothing left by one case reaches the
 * next.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "support/process.h"

// Declared at global scope, since inside the namespace it would name a different variable from the
// C library's.
extern char** environ;

namespace orvanta::config {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::ReadFile;
using orvanta::testing::TempDir;
using orvanta::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a load in an empty working folder with HOME in another empty folder,
// umask 022 and no ORVANTA_ variables; restores all of it afterwards.
class Sandbox {
 public:
  // The old working folder, HOME and umask are recorded before they are replaced, because the
  // destructor has only these copies to go back to.
  Sandbox() {
    old_cwd_ = fs::current_path();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    // Matching entries are only collected here and removed in a second loop, since unsetenv may
    // shift the very array this loop walks.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // rfind with position 0 can match only at the start, so this is a prefix test; a variable
      // that merely contains the text further on is left alone.
      if (entry.rfind("ORVANTA_", 0) == 0) saved_env_.push_back(entry);
    }
    for (const auto& entry : saved_env_) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
    // umask returns the mask it replaces. A fixed 022 makes the file modes checked below
    // independent of the user's shell; under 077, for instance, a file expected as 0644 would come
    // out as 0600.
    old_umask_ = ::umask(022);
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::current_path(work_.path());
  }
  // This body runs before the TempDir members are destroyed, so the process has already left the
  // working folder when work_ goes away.
  ~Sandbox() {
    fs::current_path(old_cwd_);
    ::umask(old_umask_);
    // An unset HOME is restored as unset, which is not the same as setting it to an empty text.
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // Variables set by the test go first and the saved ones come back after. In the other order, a
    // name that is in both lists would lose its original value.
    for (const auto& name : set_env_) ::unsetenv(name.c_str());
    // The split is at the first '=', so a value may itself hold that sign: "ORVANTA_X=a=b" gives
    // the name ORVANTA_X and the value "a=b".
    for (const auto& entry : saved_env_) {
      size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

  // Call this on a constructed Sandbox, as the constructor clears every ORVANTA_ variable. Setting
  // a name twice records it twice, which does no harm because unsetting an absent variable
  // succeeds.
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_env_.push_back(name);
  }

  // Loads and returns the result; what LoadConfig printed goes to `printed`.
  Result<Config> Load(const std::string& path = "", std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    // The load sits between starting and ending the capture, and the capture ends whatever the
    // result is, as GoogleTest allows only one stdout capture at a time.
    auto result = LoadConfig(path);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return result;
  }

  // Writes `content` at `rel` under the working folder, creating folders.
  void File(const std::string& rel, const std::string& content) const { Put(work_.path() / rel, content); }
  // Same as File, but under the Sandbox's HOME, for the candidates that are searched there.
  void HomeFile(const std::string& rel, const std::string& content) const { Put(home_.path() / rel, content); }

  const fs::path& work() const { return work_.path(); }

 private:
  // Parent folders are made first, so a path such as "config.json/x" also serves to create a
  // folder called config.json.
  static void Put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    WriteFile(p, content);
  }

  // Declared first, so both folders exist before the constructor body uses them and they are
  // destroyed after the other members.
  TempDir work_, home_;
  fs::path old_cwd_;
  // Holds no value when HOME was not set at all.
  std::optional<std::string> old_home_;
  mode_t old_umask_;
  // saved_env_ keeps whole "NAME=value" entries because the values must come back; set_env_ needs
  // only names, as those variables are just removed.
  std::vector<std::string> saved_env_, set_env_;
};

// The record expected from a load with nothing overridden. Fields not assigned here keep Config's
// own initial values, so comparing whole records also notices a setting that changed by accident.
// It must agree with kExpectedDefaultFile: a changed default has to be edited in both.
Config Defaults() {
  Config c;
  c.AppName = "Orvanta";
  c.ServerPort = 8765;
  c.LogLevel = "info";
  c.Bot = {"keys.json", "./content", "./archive", 60};
  c.DB.Path = "./orvanta.db";
  c.Media.DefaultService = "nip94";
  c.Media.NIP94.RequireAuth = true;
  // The two flags are read, then write, in that order; the relay cases below rely on the same
  // order.
  c.Relays = {{"wss://relay.damus.io", true, true}};
  c.AllowedNpub = "";
  return c;
}

// Compared byte for byte, so key order and indentation count: keys are alphabetical at each level
// and nesting is four spaces. Optional sections such as server, history and limits do not appear
// in the written file.
const char kExpectedDefaultFile[] =
    "allowed_npub: \"\"\n"
    "app_name: Orvanta\n"
    "bot:\n"
    "    archive_dir: ./archive\n"
    "    content_dir: ./content\n"
    "    default_interval: 60\n"
    "    keys_file: keys.json\n"
    "db:\n"
    "    path: ./orvanta.db\n"
    "log_level: info\n"
    "media:\n"
    "    default_service: nip94\n"
    "    nip94:\n"
    "        require_auth: true\n"
    "relays:\n"
    "    - read: true\n"
    "      url: wss://relay.damus.io\n"
    "      write: true\n"
    "server_port: 8765\n";

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. If stat fails, the expectation records it and the zeroed struct yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(LoadConfig, WritesDefaultFileWhenNoneFound) {
  Sandbox box;
  // The port differs from the default on purpose: the written file must still say 8765 while the
  // returned record says 9000.
  box.SetEnv("ORVANTA_SERVER_PORT", "9000");
  std::string printed;
  auto cfg = box.Load("", &printed);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();

  EXPECT_EQ(printed, "Config file not found, creating default config\n");
  EXPECT_EQ(ReadFile(box.work() / "config.yaml"), kExpectedDefaultFile);
  EXPECT_EQ(ModeOf(box.work() / "config.yaml"), 0644u);
  // Creating the default file also creates the content and archive folders that it names, relative
  // to the working folder.
  for (const char* dir : {"content", "archive"}) {
    EXPECT_TRUE(fs::is_directory(box.work() / dir)) << dir;
    EXPECT_EQ(ModeOf(box.work() / dir), 0755u) << dir;
  }
  // The environment applies to the loaded record, never to the written file.
  Config want = Defaults();
  want.ServerPort = 9000;
  EXPECT_EQ(*cfg, want);
}

// The first load writes config.yaml, and the empty output of the second shows that the file was
// found rather than created again. Both must equal Defaults(), so writing and re-reading loses
// nothing.
TEST(LoadConfig, SecondLoadReadsTheWrittenFileQuietly) {
  Sandbox box;
  auto first = box.Load();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::string printed;
  auto second = box.Load("", &printed);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(*first, Defaults());
  EXPECT_EQ(*second, Defaults());
}

// Each candidate file names itself in app_name, so the loaded AppName tells which one was read.
TEST(LoadConfig, SearchOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string> work_files, home_files;  // each file sets app_name to its own path
    std::string winner;
  };
  // The files hold the same kind of YAML line whatever their extension, and winners such as
  // config.toml and config.ini still load. The extension therefore decides precedence, not the way
  // a file is parsed.
  const Case kCases[] = {
      {"json before yaml, read as YAML", {"config.yaml", "config.json"}, {}, "config.json"},
      {"every extension before none", {"config", "config.ini"}, {}, "config.ini"},
      {"yml before properties", {"config.properties", "config.yml"}, {}, "config.yml"},
      {"extension-less name", {"config"}, {}, "config"},
      {"./config folder, not taken for the file 'config'", {"config/config.toml"}, {}, "config/config.toml"},
      {"working folder before ./config", {"config/config.json", "config.env"}, {}, "config.env"},
      {"./config before HOME", {"config/config.hcl"}, {".orvanta/config.json"}, "config/config.hcl"},
      {"HOME last", {}, {".orvanta/config"}, "~/.orvanta/config"},
      {"a folder named like a candidate is skipped", {"config.json/x", "config.yaml"}, {}, "config.yaml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    for (const auto& f : c.work_files) box.File(f, "app_name: " + f + "\n");
    // The "~/" prefix tells a HOME file from a working-folder file of the same name. It stays
    // plain text in YAML, where only a lone "~" means null.
    for (const auto& f : c.home_files) box.HomeFile(f, "app_name: ~/" + f + "\n");
    std::string printed;
    auto cfg = box.Load("", &printed);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->AppName, c.winner);
    // No output means that a candidate was found; the notice about creating a default file would
    // show up here.
    EXPECT_EQ(printed, "");
  }
}

// Each case writes one config.yaml and states only its difference from the defaults. An empty
// change means the load must succeed and leave the default record as it was.
TEST(LoadConfig, FileValuesOverDefaults) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::function<void(Config&)> change;  // applied to the defaults
  };
  // Mappings merge key by key, so setting media.nip94.server_url leaves require_auth true, while a
  // list replaces the default list whole and flags missing from its items are false. A null keeps
  // the default, but an empty relay list really clears it.
  const Case kCases[] = {
      {"only the port", "server_port: 9001\n", [](Config& c) { c.ServerPort = 9001; }},
      {"empty file", "", [](Config&) {}},
      {"unknown keys ignored", "colour: blue\nbot: {extra: 1}\n", [](Config&) {}},
      {"nested mappings merge key by key", "media:\n  nip94:\n    server_url: https://files.example\n",
       [](Config& c) { c.Media.NIP94.ServerURL = "https://files.example"; }},
      {"blossom url", "media: {blossom: {server_url: https://b.example}}",
       [](Config& c) { c.Media.Blossom.ServerURL = "https://b.example"; }},
      {"relays replace the default list",
       "relays:\n  - url: wss://a.example\n    write: true\n  - url: wss://b.example\n    read: true\n",
       [](Config& c) { c.Relays = {{"wss://a.example", false, true}, {"wss://b.example", true, false}}; }},
      {"empty relay list", "relays: []\n", [](Config& c) { c.Relays.clear(); }},
      {"null keeps the default", "server_port: ~\nbot:\n", [](Config&) {}},
      {"keys in any case", "SERVER_PORT: 9002\nBot: {Keys_File: k.json}\nMEDIA: {Nip94: {Server_URL: u}}\n"
                           "relays: [{URL: wss://c.example, Read: true, WRITE: true}]\n",
       [](Config& c) {
         // Key case is ignored at the top level, in nested sections and inside list items; the
         // values keep their case.
         c.ServerPort = 9002;
         c.Bot.KeysFile = "k.json";
         c.Media.NIP94.ServerURL = "u";
         c.Relays = {{"wss://c.example", true, true}};
       }},
      {"later of two case variants wins", "app_name: a\nAPP_NAME: b\n", [](Config& c) { c.AppName = "b"; }},
      {"quoted number", "server_port: \"9000\"\n", [](Config& c) { c.ServerPort = 9000; }},
      {"upload limit", "server: {max_upload_bytes: 1048576}\n", [](Config& c) { c.Server.MaxUploadBytes = 1 << 20; }},
      {"hex number", "server_port: 0x1F90\n", [](Config& c) { c.ServerPort = 8080; }},
      {"whole float", "bot: {default_interval: 30.0}\n", [](Config& c) { c.Bot.DefaultInterval = 30; }},
      {"run pool size", "bot: {max_concurrent_runs: 4}\n", [](Config& c) { c.Bot.MaxConcurrentRuns = 4; }},
      {"private media addresses allowed", "media: {allow_private_addresses: true}\n",
       [](Config& c) { c.Media.AllowPrivateAddresses = true; }},
      {"history kept for ever", "history: {keep_days: 0}\n", [](Config& c) { c.History.KeepDays = 0; }},
      {"zone folder", "schedule: {zoneinfo_dir: /opt/zoneinfo}\n",
       [](Config& c) { c.Schedule.ZoneInfoDir = "/opt/zoneinfo"; }},
      {"relay bounds", "relay: {max_per_bot: 500, max_connections: 64, max_message_bytes: 100}\n",
       [](Config& c) {
         // A message limit of 100 is accepted here; the smallest permitted value is 4, as the
         // failing cases below show.
         c.Relay.MaxPerBot = 500;
         c.Relay.MaxConnections = 64;
         c.Relay.MaxMessageBytes = 100;
       }},
      {"owner limits",
       "limits: {bots_per_owner: 0, content_bytes_per_owner: 1073741824, outbound_per_owner: 2, outbound_total: 20}\n",
       [](Config& c) {
         // 0 is a valid value for bots_per_owner, whereas outbound_per_owner and outbound_total
         // must be at least 1.
         c.Limits.BotsPerOwner = 0;
         c.Limits.ContentBytesPerOwner = int64_t{1} << 30;
         c.Limits.OutboundPerOwner = 2;
         c.Limits.OutboundTotal = 20;
       }},
      {"quoted boolean", "media: {nip94: {require_auth: \"false\"}}\n",
       [](Config& c) { c.Media.NIP94.RequireAuth = false; }},
      {"number as boolean", "media: {nip94: {require_auth: 0}}\n",
       [](Config& c) { c.Media.NIP94.RequireAuth = false; }},
      {"any non-zero number as boolean", "media: {nip94: {require_auth: 2}}\n", [](Config&) {}},
      {"a single relay mapping", "relays: {url: wss://d.example, read: true}\n",
       [](Config& c) { c.Relays = {{"wss://d.example", true, false}}; }},
      {"server limits",
       "server: {header_timeout: 0.25, body_timeout: \"2\", max_connections: 50, shutdown_timeout: 5}\n",
       [](Config& c) {
         // Time-outs are given in seconds, may be fractions and may be quoted: 0.25 becomes 250 ms
         // and "2" becomes 2 s.
         c.Server.HeaderTimeout = std::chrono::milliseconds(250);
         c.Server.BodyTimeout = std::chrono::seconds(2);
         c.Server.MaxConnections = 50;
         c.Server.ShutdownTimeout = std::chrono::seconds(5);
       }},
      {"metrics served", "server: {metrics: true}\n", [](Config& c) { c.Server.Metrics = true; }},
      {"public_url as a list", "public_url: [https://a.example, \"http://b.example:8080\"]\n",
       [](Config& c) { c.PublicURL = {"https://a.example", "http://b.example:8080"}; }},
      {"public_url as one text", "public_url: \"https://a.example, https://b.example https://c.example\"\n",
       [](Config& c) { c.PublicURL = {"https://a.example", "https://b.example", "https://c.example"}; }},
      {"number as text", "app_name: 123\nallowed_npub: true\n",
       [](Config& c) {
         // Where a text is wanted, a bare number or boolean is taken as written; a list in the
         // same place is an error.
         c.AppName = "123";
         c.AllowedNpub = "true";
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.File("config.yaml", c.yaml);
    auto cfg = box.Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    // The expectation starts from a new Defaults() in each round, so one case's change cannot
    // carry over into the next.
    Config want = Defaults();
    c.change(want);
    EXPECT_EQ(*cfg, want);
  }
}

// Values that cannot be used make the whole load fail instead of falling back to a default.
TEST(LoadConfig, UnconvertibleValuesFail) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string error;
  };
  // Errors name the setting by its dotted path, with an index for list items, as in
  // 'relays[0].read'. Several problems in one file are gathered and joined with "; ", so the order
  // in which settings are checked is part of the expected text. Quoting matters for booleans: "2"
  // in quotes is refused here, while a bare 2 loads in the test above.
  const Case kCases[] = {
      {"port abc", "server_port: abc\n",
       "failed to parse config: cannot parse 'server_port' as int: parsing \"abc\": invalid syntax"},
      {"port out of range", "server_port: 99999999999999999999\n",
       "failed to parse config: cannot parse 'server_port' as int: value out of range"},
      {"boolean yes", "media: {nip94: {require_auth: yes}}\n",
       "failed to parse config: cannot parse 'media.nip94.require_auth' as bool: parsing \"yes\": invalid syntax"},
      {"quoted number as boolean", "media: {nip94: {require_auth: \"2\"}}\n",
       "failed to parse config: cannot parse 'media.nip94.require_auth' as bool: parsing \"2\": invalid syntax"},
      {"list as text", "app_name: [a]\n", "failed to parse config: cannot parse 'app_name' as string: got a list"},
      {"empty run pool", "bot: {max_concurrent_runs: 0}\n",
       "failed to parse config: 'bot.max_concurrent_runs' must be at least 1"},
      {"negative history retention", "history: {keep_days: -1}\n",
       "failed to parse config: 'history.keep_days' must not be negative"},
      {"empty zone folder", "schedule: {zoneinfo_dir: ''}\n",
       "failed to parse config: 'schedule.zoneinfo_dir' must not be empty"},
      {"negative relays per bot", "relay: {max_per_bot: -1}\n",
       "failed to parse config: 'relay.max_per_bot' must not be negative"},
      {"negative relay connections", "relay: {max_connections: -1}\n",
       "failed to parse config: 'relay.max_connections' must not be negative"},
      {"relay messages too short to cut", "relay: {max_message_bytes: 3}\n",
       "failed to parse config: 'relay.max_message_bytes' must be at least 4"},
      {"owner limits out of range",
       "limits: {bots_per_owner: -1, content_bytes_per_owner: -1, outbound_per_owner: 0, outbound_total: 0}\n",
       "failed to parse config: 'limits.bots_per_owner' must not be negative; 'limits.content_bytes_per_owner' must "
       "not be negative; 'limits.outbound_per_owner' must be at least 1; 'limits.outbound_total' must be at least 1"},
      {"text as section", "bot: none\n", "failed to parse config: 'bot' expected a mapping, got a scalar"},
      {"text as relays", "relays: wss://a\n", "failed to parse config: 'relays' expected a list, got a scalar"},
      {"negative time-out", "server: {body_timeout: -1}\n",
       "failed to parse config: cannot parse 'server.body_timeout' as seconds: value out of range"},
      {"time-out as text", "server: {header_timeout: soon}\n",
       "failed to parse config: cannot parse 'server.header_timeout' as seconds: \"soon\""},
      {"negative connection cap", "server: {max_connections: -5}\n",
       "failed to parse config: 'server.max_connections' must not be negative"},
      {"no pause between re-reads", "server: {resync_interval: 0}\n",
       "failed to parse config: 'server.resync_interval' must be above 0"},
      {"public_url item not a text", "public_url: [[a]]\n",
       "failed to parse config: cannot parse 'public_url[0]' as string: got a list"},
      {"bad relay field and item", "relays: [{read: maybe}, x]\n",
       "failed to parse config: cannot parse 'relays[0].read' as bool: parsing \"maybe\": invalid syntax; "
       "'relays[1]' expected a mapping, got a scalar"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.File("config.yaml", c.yaml);
    auto cfg = box.Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.error);
  }
}

// The environment wins over both the file and the defaults. Values arrive as text and go through
// the same conversions, so lists are written as YAML.
TEST(LoadConfig, EnvironmentOverrides) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void(Config&)> change;  // applied to the defaults
  };
  // A variable's name is ORVANTA_ plus the dotted path in upper case, dots kept: bot.content_dir
  // is read from ORVANTA_BOT.CONTENT_DIR. An empty variable counts as unset.
  const Case kCases[] = {
      {"port over the file", "server_port: 8765\n", {{"ORVANTA_SERVER_PORT", "9000"}},
       [](Config& c) { c.ServerPort = 9000; }},
      {"empty counts as unset", "server_port: 8765\n", {{"ORVANTA_SERVER_PORT", ""}}, [](Config&) {}},
      {"dotted path of a default", "", {{"ORVANTA_BOT.CONTENT_DIR", "/srv/c"}, {"ORVANTA_DB.PATH", "/srv/o.db"}},
       [](Config& c) {
         c.Bot.ContentDir = "/srv/c";
         c.DB.Path = "/srv/o.db";
       }},
      {"boolean and text", "", {{"ORVANTA_MEDIA.NIP94.REQUIRE_AUTH", "false"}, {"ORVANTA_ALLOWED_NPUB", "npub1x"}},
       [](Config& c) {
         c.Media.NIP94.RequireAuth = false;
         c.AllowedNpub = "npub1x";
       }},
      {"key without default or file entry is not looked up", "",
       {{"ORVANTA_MEDIA.NIP94.SERVER_URL", "https://n.example"}}, [](Config&) {}},
      {"key named by the file is looked up", "media: {nip94: {server_url: \"\"}, blossom: {server_url:}}\n",
       {{"ORVANTA_MEDIA.NIP94.SERVER_URL", "https://n.example"},
        {"ORVANTA_MEDIA.BLOSSOM.SERVER_URL", "https://b.example"}},
       [](Config& c) {
         // Naming the key in the file is enough for the lookup, whether its value there is an
         // empty text or null. Without that entry, the case above shows the same variable being
         // ignored.
         c.Media.NIP94.ServerURL = "https://n.example";
         c.Media.Blossom.ServerURL = "https://b.example";
       }},
      {"names are upper case", "", {{"orvanta_server_port", "1"}, {"ORVANTA_server_port", "2"}}, [](Config&) {}},
      {"relay bounds from the environment", "",
       {{"ORVANTA_RELAY.MAX_PER_BOT", "64"}, {"ORVANTA_RELAY.MAX_CONNECTIONS", "10"},
        {"ORVANTA_RELAY.MAX_MESSAGE_BYTES", "1000"}},
       [](Config& c) {
         c.Relay.MaxPerBot = 64;
         c.Relay.MaxConnections = 10;
         c.Relay.MaxMessageBytes = 1000;
       }},
      {"private media addresses from the environment", "", {{"ORVANTA_MEDIA.ALLOW_PRIVATE_ADDRESSES", "true"}},
       [](Config& c) { c.Media.AllowPrivateAddresses = true; }},
      {"optional keys not in the default file", "",
       {{"ORVANTA_PUBLIC_URL", "https://bots.example.org"}, {"ORVANTA_SERVER.BODY_TIMEOUT", "1.5"},
        {"ORVANTA_SERVER.MAX_CONNECTIONS", "7"}, {"ORVANTA_SERVER.SHUTDOWN_TIMEOUT", "90"}},
       [](Config& c) {
         // These optional keys are looked up even though neither the file nor the default file
         // names them. A single public_url text becomes a list of one, and 1.5 seconds becomes
         // 1500 ms.
         c.PublicURL = {"https://bots.example.org"};
         c.Server.BodyTimeout = std::chrono::milliseconds(1500);
         c.Server.MaxConnections = 7;
         c.Server.ShutdownTimeout = std::chrono::seconds(90);
       }},
      {"public_url list from the environment", "", {{"ORVANTA_PUBLIC_URL", "[https://a.example, https://b.example]"}},
       [](Config& c) { c.PublicURL = {"https://a.example", "https://b.example"}; }},
      {"re-read interval without a file entry", "", {{"ORVANTA_SERVER.RESYNC_INTERVAL", "0.5"}},
       [](Config& c) { c.Server.ResyncInterval = std::chrono::milliseconds(500); }},
      {"metrics without a file entry", "", {{"ORVANTA_SERVER.METRICS", "true"}},
       [](Config& c) { c.Server.Metrics = true; }},
      {"upload limit without a file entry", "", {{"ORVANTA_SERVER.MAX_UPLOAD_BYTES", "2048"}},
       [](Config& c) { c.Server.MaxUploadBytes = 2048; }},
      {"history retention without a file entry", "", {{"ORVANTA_HISTORY.KEEP_DAYS", "7"}},
       [](Config& c) { c.History.KeepDays = 7; }},
      {"zone folder without a file entry", "", {{"ORVANTA_SCHEDULE.ZONEINFO_DIR", "/srv/zoneinfo"}},
       [](Config& c) { c.Schedule.ZoneInfoDir = "/srv/zoneinfo"; }},
      {"owner limits without a file entry", "",
       {{"ORVANTA_LIMITS.BOTS_PER_OWNER", "3"}, {"ORVANTA_LIMITS.OUTBOUND_PER_OWNER", "1"}},
       [](Config& c) {
         // Only the two named limits change; the comparison of whole records checks that the other
         // two keep their initial values.
         c.Limits.BotsPerOwner = 3;
         c.Limits.OutboundPerOwner = 1;
       }},
      {"relays as a YAML list", "", {{"ORVANTA_RELAYS", "[{url: wss://e.example, write: true}]"}},
       [](Config& c) { c.Relays = {{"wss://e.example", false, true}}; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.File("config.yaml", c.yaml);
    // Set after the Sandbox is built, whose constructor would otherwise have cleared them.
    for (const auto& [k, v] : c.env) box.SetEnv(k, v);
    auto cfg = box.Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    Config want = Defaults();
    c.change(want);
    EXPECT_EQ(*cfg, want);
  }

  // A bad variable fails with the same message as a bad file value. There is no config file here,
  // so the value is refused even on a load that starts from the defaults.
  Sandbox box;
  box.SetEnv("ORVANTA_SERVER_PORT", "abc");
  auto cfg = box.Load();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().text(), StartsWith("failed to parse config: cannot parse 'server_port' as int"));
}

TEST(LoadConfig, NamedFile) {
  Sandbox box;
  box.File("settings.txt", "server_port: 9100\n");
  // The decoy that the search would find has another port, so 9100 proves that the named file was
  // read and the search skipped.
  box.File("config.yaml", "server_port: 9200\n");
  auto cfg = box.Load("settings.txt");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->ServerPort, 9100);

  struct Case {
    std::string_view name;
    std::string path, content;  // content "" with no file: nothing is created
    std::string error;
  };
  // An absolute path in the outer Sandbox, which outlives the inner ones. The error must repeat
  // the path exactly as it was passed, absolute or relative.
  const std::string missing = (box.work() / "missing.yaml").string();
  const Case kCases[] = {
      {"missing", missing, "", "error reading config file: open " + missing + ": no such file or directory"},
      {"relative missing", "nope.yaml", "", "error reading config file: open nope.yaml: no such file or directory"},
      {"a folder", "adir", "", "error reading config file: read adir: is a directory"},
      {"not a mapping", "list.yaml", "- a\n- b\n",
       "error reading config file: while parsing config: the document is not a mapping"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Nested in the outer Sandbox: it starts from that one's folder and returns there at the end
    // of each round, so the two must be undone in reverse order, as scoping does.
    Sandbox inner;
    if (c.path == "adir") fs::create_directory(inner.work() / "adir");
    if (!c.content.empty()) inner.File(c.path, c.content);
    std::string printed;
    auto r = inner.Load(c.path, &printed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(printed, "");
    // A named file that cannot be read is an error, never a reason to create the default file.
    EXPECT_FALSE(fs::exists(inner.work() / "config.yaml"));
  }
}

// The unclosed list makes the found file invalid YAML. The load must stop there, neither trying to
// replace the file with defaults nor writing config.yaml in the working folder.
TEST(LoadConfig, MalformedFoundFile) {
  Sandbox box;
  box.File("config/config.yml", "server_port: [1\n");
  auto cfg = box.Load();
  ASSERT_FALSE(cfg.has_value());
  // Only the text up to "line " is compared, which leaves the position and the parser's own
  // wording open.
  EXPECT_THAT(cfg.error().text(), StartsWith("error reading config file: while parsing config: line "));
  EXPECT_FALSE(fs::exists(box.work() / "config.yaml"));
}

// About 1 KB of aliases that name each other nine times per level: expanded,
// the tree would have 9^9 leaves. Refused at once instead of filling memory;
// so is nesting deeper than any settings file needs.
TEST(LoadConfig, RefusesDocumentsThatExpandBeyondBounds) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // Level a holds nine scalars and each of the eight levels b to i lists the one before it nine
  // times, so i expands to 9 * 9^8 = 387,420,489 leaves.
  for (char level = 'b'; level <= 'i'; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", level, prev);
  }
  // A hundred nested lists break the limit of 64 levels with far fewer than 10000 nodes, while the
  // alias document is shallow and breaks only the node limit. Each text thus exercises one bound,
  // though the message is shared.
  std::string deep = "server_port: 1\nx: " + std::string(100, '[') + std::string(100, ']') + "\n";
  const std::string want =
      "error reading config file: while parsing config: the document expands to more than 10000 nodes or 64 levels";
  for (const std::string& text : {bomb, deep}) {
    Sandbox box;
    box.File("config.yaml", text);
    auto cfg = box.Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), want);
  }

  // Aliases within the bounds still work.
  Sandbox box;
  box.File("config.yaml", "base: &r {url: wss://a.example, write: true}\nrelays: [*r, *r]\n");
  auto cfg = box.Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  // Both aliases yield a relay of their own; equal entries are not merged.
  EXPECT_EQ(cfg->Relays.size(), 2u);
}

TEST(LoadConfig, DefaultFileBlockedByFolder) {
  // The search skips a folder named "config.yaml"; the exclusive create then fails on it.
  Sandbox box;
  fs::create_directory(box.work() / "config.yaml");
  std::string printed;
  auto cfg = box.Load("", &printed);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "failed to write default config: open config.yaml: file exists");
  // The notice is printed before the file is opened for writing, so it appears even though the
  // creation fails.
  EXPECT_EQ(printed, "Config file not found, creating default config\n");
}

TEST(LoadConfig, DefaultFileInReadOnlyFolder) {
  Sandbox box;
  // Execute permission stays because the process is working inside this folder and must still be
  // able to look up names in it; only writing is taken away.
  fs::permissions(box.work(), fs::perms::owner_read | fs::perms::owner_exec);
  const bool writable = ::access(box.work().c_str(), W_OK) == 0;  // root writes anyway
  auto cfg = box.Load();
  // Restored before the skip and the assertions, since both can return from the test early and
  // would leave the folder read-only for its clean-up.
  fs::permissions(box.work(), fs::perms::owner_all);
  if (writable) GTEST_SKIP() << "a read-only folder is writable for this user";
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "failed to write default config: open config.yaml: permission denied");
  EXPECT_FALSE(fs::exists(box.work() / "content"));
}

}  // namespace
}  // namespace orvanta::config
