// The command-line option parser: single-dash options ("-port 9000",
// "-port=9000", "--port 9000"), help texts and a usage listing; a parse error
// is reported as one line that names the problem and leaves the exit to the
// caller. Also the integer and boolean readings that the configuration loader
// shares with it. A FlagSet is used by one thread; the parse helpers are pure
// functions and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvanta {

// Causes returned by ParseInt and ParseBool.
inline constexpr ErrorCode kInvalidSyntax{"invalid syntax"};
inline constexpr ErrorCode kOutOfRange{"value out of range"};

// Reads a 64-bit integer: optional sign, then "0x"/"0X" hex, "0b"/"0B"
// binary, "0o"/"0O" or a leading "0" octal, else decimal; "_" may separate
// digits (only between digits, or after the base prefix). Fails with
// kInvalidSyntax or kOutOfRange.
Result<int64_t> ParseInt(std::string_view s);

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; anything
// else fails with kInvalidSyntax.
Result<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  // `program` names the program in the usage header.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register an option. `*out` receives the default at once and the parsed
  // value later; it must outlive the FlagSet. Registering a name twice aborts.
  // A back-quoted word in `help` names the value in the usage ("a `file`").
  void String(std::string name, std::string def, std::string help, std::string* out);
  void Int(std::string name, int64_t def, std::string help, int64_t* out);
  void Bool(std::string name, bool def, std::string help, bool* out);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;               // kError: the line naming the problem
    std::vector<std::string> rest;   // the arguments after the options
  };

  // Parses `args` (without the program name). Options end at the first
  // argument that is not an option, at "-" (kept in `rest`) or after "--"
  // (dropped). "-h" and "-help", unless registered, give kHelp.
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <program>:\n" and every option sorted by name: "  -name type",
  // then the help text on the next line after four spaces and a tab, then
  // " (default …)" unless the default is the type's zero value.
  std::string Usage() const;

 private:
  enum class Type { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Type type;
    std::string help;
    std::string def_text;  // the default as the usage shows it
    void* out;
  };

  void add(Flag flag);
  Flag* find(std::string_view name);
  std::string set(Flag& flag, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;  // sorted by name
};

}  // namespace orvanta
