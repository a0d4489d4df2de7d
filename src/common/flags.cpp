/*
 * Turns command-line arguments into typed values stored straight in the caller's variables, and
 * lists the same options as usage text. String, Int and Bool write the default and register the
 * option through add; Parse then looks each name up with find and hands the text to set, which
 * converts it with ParseInt or ParseBool. Options must be registered before Parse, or their names
 * are refused as undefined. Values are stored as they are met, so after an error the options
 * before it keep their new values.
 */
#include "common/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/encoding.h"
#include "common/strings.h"

namespace orvanta {
namespace {

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes, while "_1", "1__0" and "1_" fail.
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Takes the text after any sign. A lone "0" goes to the octal branch, leaves no digits and yields
// 0. The size checks keep a bare "0x" out of the hex branch; it is then read as octal and fails on
// the "x".
Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return Fail(kInvalidSyntax);
  // Kept whole because underscoreOK needs the base prefix that is cut off below.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && AsciiLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int digit = HexDigitValue(c);
    // One digit table serves all bases, so the value must also be below the base: "08" fails here,
    // as 8 is no octal digit.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return Fail(kInvalidSyntax);
    unsigned d = static_cast<unsigned>(digit);
    // Both checks come before the arithmetic, since unsigned overflow would wrap silently. In base
    // 10, n may reach 1844674407370955161; times ten that leaves room for a last digit up to 5,
    // and a 6 is out of range. The error is returned at once, so a bad character further on is not
    // reported.
    if (n > max / base) return Fail(kOutOfRange);
    n *= base;
    if (n > max - d) return Fail(kOutOfRange);
    n += d;
  }
  if (underscores && !underscoreOK(s0)) return Fail(kInvalidSyntax);
  return n;
}

// A value quoted in an error line or the usage: double quotes, with
// backslash escapes for quotes, backslashes and control characters.
std::string quote(std::string_view s) {
  // Read as unsigned char so that bytes from 0x80 up are not negative where char is signed; they
  // pass unchanged, which keeps UTF-8 text readable. An escape byte becomes \x1b.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(kInvalidSyntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const uint64_t un = TRY(parseUint(s));
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted only
  // with a minus.
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && un >= limit) return Fail(kOutOfRange);
  if (neg && un > limit) return Fail(kOutOfRange);
  // Negated while unsigned, because the smallest int64_t has no positive counterpart: for 2^63, 0
  // - un is 2^63 again, which converts to that minimum.
  if (neg) return static_cast<int64_t>(0 - un);
  return static_cast<int64_t>(un);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kInvalidSyntax);
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::add(Flag flag) {
  // Finds the insertion point that keeps flags_ sorted, which also puts a duplicate right at `it`.
  // Usage relies on this order.
  auto it = std::lower_bound(flags_.begin(), flags_.end(), flag.name,
                             [](const Flag& f, const std::string& name) { return f.name < name; });
  if (it != flags_.end() && it->name == flag.name) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), flag.name.c_str());
    std::abort();
  }
  flags_.insert(it, std::move(flag));
}

void FlagSet::String(std::string name, std::string def, std::string help, std::string* out) {
  *out = def;
  // `def` is moved from only here, after its copy went to *out.
  add({std::move(name), Type::kString, std::move(help), std::move(def), out});
}

void FlagSet::Int(std::string name, int64_t def, std::string help, int64_t* out) {
  *out = def;
  add({std::move(name), Type::kInt, std::move(help), std::to_string(def), out});
}

void FlagSet::Bool(std::string name, bool def, std::string help, bool* out) {
  *out = def;
  add({std::move(name), Type::kBool, std::move(help), def ? "true" : "false", out});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Stores `value` into the option; returns the cause of a failure, or "".
std::string FlagSet::set(Flag& flag, std::string_view value) {
  // The type tag is what makes the casts of `out` valid: it must match the pointer type given at
  // registration. A failed conversion returns before the store, leaving the variable as it was.
  switch (flag.type) {
    case Type::kString:
      *static_cast<std::string*>(flag.out) = std::string(value);
      return "";
    case Type::kInt: {
      auto v = ParseInt(value);
      if (!v) return v.error().is(kOutOfRange) ? "value out of range" : "parse error";
      *static_cast<int64_t*>(flag.out) = *v;
      return "";
    }
    case Type::kBool: {
      auto v = ParseBool(value);
      if (!v) return "parse error";
      *static_cast<bool*>(flag.out) = *v;
      return "";
    }
  }
  return "";
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  auto fail = [&](std::string text) {
    result.outcome = Outcome::kError;
    result.error = std::move(text);
    // Starts at the current `i`: a malformed option is still included, while one that failed after
    // `i` moved past it is not.
    result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // Refuses "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;

    bool has_value = false;
    std::string value;
    // The name cannot begin with "=", so the search starts at the second character.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // Copied before `name` is shortened, as it is cut from the same view. Only the first "="
      // splits: "-a=b=c" gives "a" the value "b=c".
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup failed, so a registered "h" or "help" wins.
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    if (flag->type == Type::kBool) {
      // A boolean option takes its value only from "=", so "-v false" leaves "false" over.
      if (std::string cause = set(*flag, has_value ? value : "true"); !cause.empty()) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, cause));
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-port -5" stores -5. "-port=" already
    // has a value, the empty one, and takes nothing more.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail(fmt::format("flag needs an argument: -{}", name));
    if (std::string cause = set(*flag, value); !cause.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, cause));
    }
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    std::string line = "  -" + f.name;
    std::string help = f.help;
    std::string value_name;
    bool named = false;
    // With "a `file` to read" the value is named "file" and the help becomes "a file to read". A
    // single back quote stays in the text.
    if (size_t open = help.find('`'); open != std::string::npos) {
      if (size_t close = help.find('`', open + 1); close != std::string::npos) {
        value_name = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + value_name + help.substr(close + 1);
        named = true;
      }
    }
    // Tested instead of an empty value_name, so that an empty pair of back quotes shows no value
    // name at all.
    if (!named) {
      switch (f.type) {
        case Type::kString: value_name = "string"; break;
        case Type::kInt: value_name = "int"; break;
        case Type::kBool: value_name = ""; break;
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter boolean options keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    switch (f.type) {
      case Type::kString:
        if (!f.def_text.empty()) line += " (default " + quote(f.def_text) + ")";
        break;
      case Type::kInt:
        if (f.def_text != "0") line += " (default " + f.def_text + ")";
        break;
      case Type::kBool:
        if (f.def_text != "false") line += " (default " + f.def_text + ")";
        break;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace orvanta
