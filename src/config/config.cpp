#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/flags.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "utils/files.h"

namespace orvanta::config {

// The defaults, in the layout of a YAML encoder with sorted keys and an indent
// of four. This text is also where the defaults are registered from, so the
// written file and the built-in values cannot drift apart.
const char* const kDefaultConfigFile =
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

namespace {

namespace fs = std::filesystem;

// Defaults of the optional keys, which the default file leaves out. They are
// registered like the others, so the environment can set them too.
const char* const kOptionalDefaults =
    "bot:\n"
    "    max_concurrent_runs: 32\n"
    "db:\n"
    "    driver: sqlite\n"
    "    url: \"\"\n"
    "history:\n"
    "    keep_days: 90\n"
    "limits:\n"
    "    bots_per_owner: 100\n"
    "    content_bytes_per_owner: 0\n"
    "    outbound_per_owner: 8\n"
    "    outbound_total: 128\n"
    "media:\n"
    "    allow_private_addresses: false\n"
    "public_url: []\n"
    "relay:\n"
    "    max_connections: 1024\n"
    "    max_message_bytes: 512\n"
    "    max_per_bot: 32\n"
    "schedule:\n"
    "    zoneinfo_dir: /usr/share/zoneinfo\n"
    "server:\n"
    "    body_timeout: 60\n"
    "    header_timeout: 60\n"
    "    max_connections: 10000\n"
    "    max_upload_bytes: 4294967296\n"
    "    metrics: false\n"
    "    resync_interval: 5\n"
    "    shutdown_timeout: 30\n";

constexpr std::string_view kEnvPrefix = "ORVANTA_";
constexpr const char* kDefaultFileName = "config.yaml";

// The settings tree: YAML reduced to what the loader needs. Mapping keys are
// lower-case and unique.
struct Node {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  std::string text;    // kScalar
  bool plain = false;  // kScalar written without quotes or tag: its type follows from its text
  std::vector<Node> items;  // kList
  // kMap. A struct of its own rather than std::pair, which may not name the
  // still incomplete Node.
  struct Member;
  std::vector<Member> members;

  Node* member(std::string_view key);
  const Node* member(std::string_view key) const { return const_cast<Node*>(this)->member(key); }
};

struct Node::Member {
  std::string key;
  Node value;
};

Node* Node::member(std::string_view key) {
  for (auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Aliases let a small file name the same subtree many times over ("a: &a
// [x, x]", "b: [*a, *a]", ...), so that its tree grows exponentially when
// expanded. A settings file has a few dozen nodes; conversion stops beyond
// these bounds instead of exhausting memory or the stack.
constexpr size_t kMaxNodes = 10000;
constexpr int kMaxDepth = 64;

struct Budget {
  size_t nodes = 0;
  bool exceeded = false;
};

Node fromYAML(const YAML::Node& y, Budget& budget, int depth) {
  Node n;
  if (budget.exceeded || ++budget.nodes > kMaxNodes || depth > kMaxDepth) {
    budget.exceeded = true;
    return n;
  }
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      break;
    case YAML::NodeType::Scalar:
      n.kind = Node::Kind::kScalar;
      n.text = y.Scalar();
      n.plain = y.Tag() == "?";
      break;
    case YAML::NodeType::Sequence:
      n.kind = Node::Kind::kList;
      for (const auto& item : y) {
        n.items.push_back(fromYAML(item, budget, depth + 1));
        if (budget.exceeded) break;
      }
      break;
    case YAML::NodeType::Map:
      n.kind = Node::Kind::kMap;
      for (auto it = y.begin(); it != y.end() && !budget.exceeded; ++it) {
        if (!it->first.IsScalar()) continue;  // a list or mapping as a key names no setting
        std::string key = AsciiLower(it->first.Scalar());
        Node value = fromYAML(it->second, budget, depth + 1);
        // Keys that differ only in case name one setting; the later one wins.
        if (Node* old = n.member(key)) {
          *old = std::move(value);
        } else {
          n.members.push_back({std::move(key), std::move(value)});
        }
      }
      break;
  }
  return n;
}

// The document as a settings tree; an empty document is an empty mapping.
Result<Node> parseYAML(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("while parsing config: line {}, column {}: {}", e.mark.line + 1,
                            e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(fmt::format("while parsing config: {}", e.what()));
  }
  Budget budget;
  Node root = fromYAML(doc, budget, 0);
  if (budget.exceeded) {
    return Fail(fmt::format("while parsing config: the document expands to more than {} nodes or {} levels",
                            kMaxNodes, kMaxDepth));
  }
  if (root.kind == Node::Kind::kNull) root.kind = Node::Kind::kMap;
  if (root.kind != Node::Kind::kMap) return Fail(std::string("while parsing config: the document is not a mapping"));
  return root;
}

// Lays `file` over `base`: mappings merge key by key, anything else replaces.
// A null in the file keeps the default but still names a key path.
void merge(Node& base, const Node& file) {
  for (const auto& [key, value] : file.members) {
    Node* old = base.member(key);
    if (old == nullptr) {
      base.members.push_back({key, value});
    } else if (value.kind == Node::Kind::kNull) {
      continue;
    } else if (old->kind == Node::Kind::kMap && value.kind == Node::Kind::kMap) {
      merge(*old, value);
    } else {
      *old = value;
    }
  }
}

// Every leaf key path (dotted) may be replaced by "ORVANTA_<PATH>" when that
// variable is non-empty. A list is replaced by the variable read as YAML when
// that gives a list ("[{url: wss://a, write: true}]"); otherwise by its text.
void applyEnv(Node& n, const std::string& path) {
  if (n.kind == Node::Kind::kMap) {
    for (auto& [key, value] : n.members) applyEnv(value, path.empty() ? key : path + "." + key);
    return;
  }
  if (path.find('=') != std::string::npos) return;  // cannot be a variable name
  const char* env = std::getenv((std::string(kEnvPrefix) + AsciiUpper(path)).c_str());
  if (env == nullptr || *env == '\0') return;
  if (n.kind == Node::Kind::kList) {
    auto doc = parseYAML(std::string("v: ") + env);
    if (doc) {
      if (const Node* v = doc->member("v"); v != nullptr && v->kind == Node::Kind::kList) {
        n = *v;
        return;
      }
    }
  }
  n = Node{};
  n.kind = Node::Kind::kScalar;
  n.text = env;
}

// A scalar's value by the YAML core schema, as a YAML decoder reads plain scalars
// into untyped values.
struct Typed {
  enum class Type { kNull, kBool, kInt, kFloat, kString } type = Type::kString;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

bool looksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

Typed resolve(const Node& n) {
  Typed t;
  if (!n.plain) return t;
  const std::string& s = n.text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    t.type = Typed::Type::kNull;
  } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    t.type = Typed::Type::kBool;
    t.b = s[0] == 't' || s[0] == 'T';
  } else if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    t.type = Typed::Type::kFloat;
    t.f = HUGE_VAL;
  } else if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    t.type = Typed::Type::kFloat;
    t.f = -HUGE_VAL;
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    t.type = Typed::Type::kFloat;
    t.f = NAN;
  } else if ((s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '+' || s[0] == '.') {
    std::string digits;
    for (char c : s) {
      if (c != '_') digits += c;
    }
    if (s[0] != '.') {
      if (auto v = ParseInt(digits)) {
        t.type = Typed::Type::kInt;
        t.i = *v;
        return t;
      }
    }
    if (looksLikeFloat(s[0] == '.' ? s : digits)) {
      t.type = Typed::Type::kFloat;
      t.f = std::strtod(digits.c_str(), nullptr);
    }
  }
  return t;
}

const char* kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kScalar: return "a scalar";
    case Node::Kind::kList: return "a list";
    case Node::Kind::kMap: return "a mapping";
  }
  return "";
}

// Fills record fields from the settings tree with lenient conversions: numbers
// and booleans may be given as text. Collects every failure.
class Decoder {
 public:
  std::vector<std::string> errors;

  // The mapping at `key` of `parent`, or nullptr (absent, null or wrong kind,
  // the last one recorded).
  const Node* section(const Node& parent, std::string_view key, const std::string& name) {
    const Node* n = parent.member(key);
    if (n == nullptr || n->kind == Node::Kind::kNull) return nullptr;
    if (n->kind != Node::Kind::kMap) {
      errors.push_back(fmt::format("'{}' expected a mapping, got {}", name, kindName(*n)));
      return nullptr;
    }
    return n;
  }

  void get(const Node& parent, std::string_view key, const std::string& name, std::string& out) {
    const Node* n = value(parent, key);
    if (n == nullptr) return;
    if (n->kind != Node::Kind::kScalar) {
      errors.push_back(fmt::format("cannot parse '{}' as string: got {}", name, kindName(*n)));
      return;
    }
    out = n->text;
  }

  void get(const Node& parent, std::string_view key, const std::string& name, int64_t& out) {
    const Node* n = value(parent, key);
    if (n == nullptr) return;
    if (n->kind != Node::Kind::kScalar) {
      errors.push_back(fmt::format("cannot parse '{}' as int: got {}", name, kindName(*n)));
      return;
    }
    Typed t = resolve(*n);
    switch (t.type) {
      case Typed::Type::kNull: return;
      case Typed::Type::kBool: out = t.b ? 1 : 0; return;
      case Typed::Type::kInt: out = t.i; return;
      case Typed::Type::kFloat:
        // A float is truncated toward zero.
        if (std::isfinite(t.f) && t.f >= -9.2233720368547758e18 && t.f < 9.2233720368547758e18) {
          out = static_cast<int64_t>(t.f);
        } else {
          errors.push_back(fmt::format("cannot parse '{}' as int: value out of range", name));
        }
        return;
      case Typed::Type::kString:
        break;
    }
    if (n->text.empty()) {
      out = 0;
      return;
    }
    auto v = ParseInt(n->text);
    if (!v) {
      errors.push_back(fmt::format("cannot parse '{}' as int: parsing \"{}\": {}", name, n->text, v.error().text()));
      return;
    }
    out = *v;
  }

  void get(const Node& parent, std::string_view key, const std::string& name, bool& out) {
    const Node* n = value(parent, key);
    if (n == nullptr) return;
    if (n->kind != Node::Kind::kScalar) {
      errors.push_back(fmt::format("cannot parse '{}' as bool: got {}", name, kindName(*n)));
      return;
    }
    Typed t = resolve(*n);
    switch (t.type) {
      case Typed::Type::kNull: return;
      case Typed::Type::kBool: out = t.b; return;
      case Typed::Type::kInt: out = t.i != 0; return;
      case Typed::Type::kFloat: out = t.f != 0; return;
      case Typed::Type::kString: break;
    }
    if (n->text.empty()) {
      out = false;
      return;
    }
    auto v = ParseBool(n->text);
    if (!v) {
      errors.push_back(fmt::format("cannot parse '{}' as bool: parsing \"{}\": {}", name, n->text, v.error().text()));
      return;
    }
    out = *v;
  }

  // Seconds, fractions allowed, as a duration; not negative.
  void get(const Node& parent, std::string_view key, const std::string& name, std::chrono::milliseconds& out) {
    const Node* n = value(parent, key);
    if (n == nullptr) return;
    if (n->kind != Node::Kind::kScalar) {
      errors.push_back(fmt::format("cannot parse '{}' as seconds: got {}", name, kindName(*n)));
      return;
    }
    Typed t = resolve(*n);
    double seconds = 0;
    if (t.type == Typed::Type::kInt) {
      seconds = static_cast<double>(t.i);
    } else if (t.type == Typed::Type::kFloat) {
      seconds = t.f;
    } else if (t.type == Typed::Type::kNull) {
      return;
    } else if (looksLikeFloat(n->text)) {
      seconds = std::strtod(n->text.c_str(), nullptr);
    } else {
      errors.push_back(fmt::format("cannot parse '{}' as seconds: \"{}\"", name, n->text));
      return;
    }
    // A year is far beyond any sensible time-out and keeps the arithmetic exact.
    if (!(seconds >= 0 && seconds <= 365.0 * 24 * 3600)) {
      errors.push_back(fmt::format("cannot parse '{}' as seconds: value out of range", name));
      return;
    }
    out = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
  }

  // A list of texts, or one text whose items are separated by commas or
  // white space (the form an environment variable gives).
  void get(const Node& parent, std::string_view key, const std::string& name, std::vector<std::string>& out) {
    const Node* n = value(parent, key);
    if (n == nullptr) return;
    out.clear();
    if (n->kind == Node::Kind::kScalar) {
      size_t i = 0;
      const std::string& s = n->text;
      while (i < s.size()) {
        size_t start = s.find_first_not_of(", \t\r\n", i);
        if (start == std::string::npos) break;
        size_t end = s.find_first_of(", \t\r\n", start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        i = end;
      }
      return;
    }
    if (n->kind != Node::Kind::kList) {
      errors.push_back(fmt::format("'{}' expected a list, got {}", name, kindName(*n)));
      return;
    }
    for (size_t i = 0; i < n->items.size(); ++i) {
      const Node& item = n->items[i];
      if (item.kind != Node::Kind::kScalar) {
        errors.push_back(fmt::format("cannot parse '{}[{}]' as string: got {}", name, i, kindName(item)));
        continue;
      }
      out.push_back(item.text);
    }
  }

  void getRelays(const Node& parent, std::string_view key, const std::string& name, std::vector<RelayConfig>& out) {
    const Node* n = value(parent, key);
    if (n == nullptr) return;
    out.clear();
    if (n->kind == Node::Kind::kMap) {  // a single mapping counts as a list of one
      out.push_back(relay(*n, name + "[0]"));
      return;
    }
    if (n->kind != Node::Kind::kList) {
      errors.push_back(fmt::format("'{}' expected a list, got {}", name, kindName(*n)));
      return;
    }
    for (size_t i = 0; i < n->items.size(); ++i) {
      const Node& item = n->items[i];
      std::string item_name = fmt::format("{}[{}]", name, i);
      if (item.kind == Node::Kind::kNull) {
        out.emplace_back();
      } else if (item.kind != Node::Kind::kMap) {
        errors.push_back(fmt::format("'{}' expected a mapping, got {}", item_name, kindName(item)));
      } else {
        out.push_back(relay(item, item_name));
      }
    }
  }

 private:
  // The value at `key`, or nullptr when absent or null (the field keeps its value).
  static const Node* value(const Node& parent, std::string_view key) {
    const Node* n = parent.member(key);
    if (n == nullptr || n->kind == Node::Kind::kNull) return nullptr;
    return n;
  }

  RelayConfig relay(const Node& n, const std::string& name) {
    RelayConfig r;
    get(n, "url", name + ".url", r.URL);
    get(n, "read", name + ".read", r.Read);
    get(n, "write", name + ".write", r.Write);
    return r;
  }
};

Status decode(const Node& root, Config& c) {
  Decoder d;
  d.get(root, "app_name", "app_name", c.AppName);
  d.get(root, "server_port", "server_port", c.ServerPort);
  d.get(root, "log_level", "log_level", c.LogLevel);
  if (const Node* server = d.section(root, "server", "server")) {
    d.get(*server, "header_timeout", "server.header_timeout", c.Server.HeaderTimeout);
    d.get(*server, "body_timeout", "server.body_timeout", c.Server.BodyTimeout);
    d.get(*server, "max_connections", "server.max_connections", c.Server.MaxConnections);
    if (c.Server.MaxConnections < 0) d.errors.push_back("'server.max_connections' must not be negative");
    d.get(*server, "max_upload_bytes", "server.max_upload_bytes", c.Server.MaxUploadBytes);
    d.get(*server, "shutdown_timeout", "server.shutdown_timeout", c.Server.ShutdownTimeout);
    d.get(*server, "metrics", "server.metrics", c.Server.Metrics);
    d.get(*server, "resync_interval", "server.resync_interval", c.Server.ResyncInterval);
    if (c.Server.ResyncInterval <= std::chrono::milliseconds(0)) {
      d.errors.push_back("'server.resync_interval' must be above 0");
    }
  }
  if (const Node* bot = d.section(root, "bot", "bot")) {
    d.get(*bot, "keys_file", "bot.keys_file", c.Bot.KeysFile);
    d.get(*bot, "content_dir", "bot.content_dir", c.Bot.ContentDir);
    d.get(*bot, "archive_dir", "bot.archive_dir", c.Bot.ArchiveDir);
    d.get(*bot, "default_interval", "bot.default_interval", c.Bot.DefaultInterval);
    d.get(*bot, "max_concurrent_runs", "bot.max_concurrent_runs", c.Bot.MaxConcurrentRuns);
    if (c.Bot.MaxConcurrentRuns < 1) d.errors.push_back("'bot.max_concurrent_runs' must be at least 1");
  }
  if (const Node* db = d.section(root, "db", "db")) {
    d.get(*db, "path", "db.path", c.DB.Path);
    d.get(*db, "driver", "db.driver", c.DB.Driver);
    d.get(*db, "url", "db.url", c.DB.URL);
    if (c.DB.Driver != "sqlite" && c.DB.Driver != "postgres") {
      d.errors.push_back("'db.driver' must be sqlite or postgres");
    } else if (c.DB.Driver == "postgres" && c.DB.URL.empty()) {
      d.errors.push_back("'db.url' must be set for the postgres driver");
    }
  }
  if (const Node* media = d.section(root, "media", "media")) {
    d.get(*media, "default_service", "media.default_service", c.Media.DefaultService);
    d.get(*media, "allow_private_addresses", "media.allow_private_addresses", c.Media.AllowPrivateAddresses);
    if (const Node* nip94 = d.section(*media, "nip94", "media.nip94")) {
      d.get(*nip94, "server_url", "media.nip94.server_url", c.Media.NIP94.ServerURL);
      d.get(*nip94, "require_auth", "media.nip94.require_auth", c.Media.NIP94.RequireAuth);
    }
    if (const Node* blossom = d.section(*media, "blossom", "media.blossom")) {
      d.get(*blossom, "server_url", "media.blossom.server_url", c.Media.Blossom.ServerURL);
    }
  }
  d.getRelays(root, "relays", "relays", c.Relays);
  d.get(root, "allowed_npub", "allowed_npub", c.AllowedNpub);
  d.get(root, "public_url", "public_url", c.PublicURL);
  if (const Node* history = d.section(root, "history", "history")) {
    d.get(*history, "keep_days", "history.keep_days", c.History.KeepDays);
    if (c.History.KeepDays < 0) d.errors.push_back("'history.keep_days' must not be negative");
  }
  if (const Node* relay = d.section(root, "relay", "relay")) {
    d.get(*relay, "max_per_bot", "relay.max_per_bot", c.Relay.MaxPerBot);
    if (c.Relay.MaxPerBot < 0) d.errors.push_back("'relay.max_per_bot' must not be negative");
    d.get(*relay, "max_connections", "relay.max_connections", c.Relay.MaxConnections);
    if (c.Relay.MaxConnections < 0) d.errors.push_back("'relay.max_connections' must not be negative");
    d.get(*relay, "max_message_bytes", "relay.max_message_bytes", c.Relay.MaxMessageBytes);
    if (c.Relay.MaxMessageBytes < 4) d.errors.push_back("'relay.max_message_bytes' must be at least 4");
  }
  if (const Node* schedule = d.section(root, "schedule", "schedule")) {
    d.get(*schedule, "zoneinfo_dir", "schedule.zoneinfo_dir", c.Schedule.ZoneInfoDir);
    if (c.Schedule.ZoneInfoDir.empty()) d.errors.push_back("'schedule.zoneinfo_dir' must not be empty");
  }
  if (const Node* limits = d.section(root, "limits", "limits")) {
    d.get(*limits, "bots_per_owner", "limits.bots_per_owner", c.Limits.BotsPerOwner);
    d.get(*limits, "content_bytes_per_owner", "limits.content_bytes_per_owner", c.Limits.ContentBytesPerOwner);
    d.get(*limits, "outbound_per_owner", "limits.outbound_per_owner", c.Limits.OutboundPerOwner);
    d.get(*limits, "outbound_total", "limits.outbound_total", c.Limits.OutboundTotal);
    if (c.Limits.BotsPerOwner < 0) d.errors.push_back("'limits.bots_per_owner' must not be negative");
    if (c.Limits.ContentBytesPerOwner < 0) d.errors.push_back("'limits.content_bytes_per_owner' must not be negative");
    if (c.Limits.OutboundPerOwner < 1) d.errors.push_back("'limits.outbound_per_owner' must be at least 1");
    if (c.Limits.OutboundTotal < 1) d.errors.push_back("'limits.outbound_total' must be at least 1");
  }
  if (d.errors.empty()) return {};
  std::string text = d.errors[0];
  for (size_t i = 1; i < d.errors.size(); ++i) text += "; " + d.errors[i];
  return Fail(std::move(text));
}

// Exclusive create with mode 0644 (before the umask, as for any created file).
Status writeNewFile(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(utils::SystemError("open", path, errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(utils::SystemError("write", path, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return Fail(utils::SystemError("close", path, errno));
  return {};
}

fs::path cleanAbsolute(fs::path p) {
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // drop a trailing "/"
  return p;
}

bool isFile(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first existing file of the search, or "" when there is none.
std::string searchConfigFile() {
  static constexpr const char* kNames[] = {
      "config.json", "config.toml",  "config.yaml", "config.yml",    "config.properties", "config.props",
      "config.prop", "config.hcl",   "config.tfvars", "config.dotenv", "config.env",      "config.ini",
      "config"};
  const char* home = std::getenv("HOME");
  const fs::path dirs[] = {cleanAbsolute("."), cleanAbsolute("./config"),
                           cleanAbsolute(std::string(home ? home : "") + "/.orvanta")};
  for (const auto& dir : dirs) {
    for (const char* name : kNames) {
      fs::path candidate = dir / name;
      if (isFile(candidate)) return candidate.string();
    }
  }
  return "";
}

// The text of the scalar at a dotted path of the defaults.
std::string defaultText(const Node& defaults, std::string_view section, std::string_view key) {
  const Node* s = defaults.member(section);
  const Node* v = s ? s->member(key) : nullptr;
  return v ? v->text : "";
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  auto defaults = parseYAML(kDefaultConfigFile);
  if (!defaults) return Fail(defaults.error().wrap("failed to parse config"));
  Node settings = std::move(*defaults);
  auto optional = parseYAML(kOptionalDefaults);
  if (!optional) return Fail(optional.error().wrap("failed to parse config"));
  merge(settings, *optional);

  std::string file = path.empty() ? searchConfigFile() : path;
  if (file.empty()) {
    std::fputs("Config file not found, creating default config\n", stdout);
    std::fflush(stdout);
    // Failures here are not errors: start-up reports the folders it needs.
    (void)utils::EnsureDir(fs::path(defaultText(settings, "db", "path")).parent_path().string());
    (void)utils::EnsureDir(defaultText(settings, "bot", "content_dir"));
    (void)utils::EnsureDir(defaultText(settings, "bot", "archive_dir"));
    // The file just written holds the defaults, so it is not read back.
    if (auto st = writeNewFile(kDefaultFileName, kDefaultConfigFile); !st) {
      return Fail(st.error().wrap("failed to write default config"));
    }
  } else {
    auto text = utils::ReadFile(file);
    if (!text) return Fail(text.error().wrap("error reading config file"));
    auto doc = parseYAML(*text);
    if (!doc) return Fail(doc.error().wrap("error reading config file"));
    merge(settings, *doc);
  }

  applyEnv(settings, "");

  Config config;
  if (auto st = decode(settings, config); !st) return Fail(st.error().wrap("failed to parse config"));
  return config;
}

}  // namespace orvanta::config
