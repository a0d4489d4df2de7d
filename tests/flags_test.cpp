/*
 * Tests the command-line option parser and the integer and boolean readers under it. Registering
 * an option binds it to a caller's variable and stores its default there; Parse then overwrites
 * those variables and returns an outcome, an error text and the arguments it did not consume. The
 * tables check accepted spellings, exact error texts, the help outcome and the usage text. Because
 * results land in bound variables, table cases build a fresh set of options before parsing.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvanta {
namespace {

using Outcome = FlagSet::Outcome;
using Args = std::vector<std::string>;

// The start-up options plus a boolean, registered as the server does.
struct Options {
  std::string config, db, password;
  // Starts at a value other than the registered default of 0, as verbose does with true, so a test
  // can tell that registering wrote to the variable.
  int64_t port = -1;
  bool verbose = true;
  FlagSet flags{"orvanta"};

  // The flag set holds the addresses of this object's own members, so a copied Options would still
  // parse into the original's fields.
  Options() {
    flags.String("config", "", "Path to config file", &config);
    flags.String("db", "", "Path to database file", &db);
    flags.Int("port", 0, "Port to listen on", &port);
    flags.String("password", "", "Password for encrypting private keys", &password);
    flags.Bool("v", false, "Verbose output", &verbose);
  }
};

TEST(FlagSet, RegisteringStoresDefaults) {
  Options o;
  EXPECT_EQ(o.port, 0);
  EXPECT_FALSE(o.verbose);
}

TEST(FlagSet, ParsesValueForms) {
  struct Case {
    std::string_view name;
    Args args;
    std::string config;
    int64_t port;
    bool verbose;
    // Arguments left over once parsing stops, in their original order.
    Args rest;
  };
  // A value option takes the next argument whatever it looks like, so "-config -port" sets config
  // to "-port" and leaves port at 0. A boolean takes a value only after "=": in "-v false -port 1"
  // the word "false" is a plain argument, which ends parsing, so port stays 0 there too. Prefixes
  // choose the base: 017 is 1*8 + 7 = 15.
  const Case kCases[] = {
      {"nothing", {}, "", 0, false, {}},
      {"separate value", {"-config", "a.yaml", "-port", "9000"}, "a.yaml", 9000, false, {}},
      {"joined value", {"-config=a.yaml", "-port=9000"}, "a.yaml", 9000, false, {}},
      {"double dash", {"--config", "a.yaml", "--port=9000"}, "a.yaml", 9000, false, {}},
      {"value with equals", {"-config=a=b"}, "a=b", 0, false, {}},
      {"empty joined value", {"-config="}, "", 0, false, {}},
      {"value that looks like an option", {"-config", "-port"}, "-port", 0, false, {}},
      {"last one wins", {"-port", "1", "-port", "2"}, "", 2, false, {}},
      {"hex", {"-port=0x1F"}, "", 31, false, {}},
      {"octal", {"-port=017"}, "", 15, false, {}},
      {"binary", {"-port=-0b101"}, "", -5, false, {}},
      {"digit separators", {"-port=1_000"}, "", 1000, false, {}},
      {"bool alone", {"-v"}, "", 0, true, {}},
      {"bool joined false", {"-v", "-v=false"}, "", 0, false, {}},
      {"bool joined 0", {"-v=0"}, "", 0, false, {}},
      {"bool takes no separate value", {"-v", "false", "-port", "1"}, "", 0, true, {"false", "-port", "1"}},
      {"stops at a plain argument", {"-port", "1", "serve", "-v"}, "", 1, false, {"serve", "-v"}},
      {"stops at a lone dash", {"-", "-v"}, "", 0, false, {"-", "-v"}},
      {"double dash ends options and is dropped", {"--", "-v"}, "", 0, false, {"-v"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o;
    auto r = o.flags.Parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kOk) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.verbose, c.verbose);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, ReportsErrorsWithGoTexts) {
  struct Case {
    std::string_view name;
    Args args;
    std::string error;
  };
  // Unknown options are reported with one dash and without their value, so "--nope=1" gives
  // "-nope", while a syntax error repeats the argument as typed. Bad values are quoted with
  // escapes. 9223372036854775808 is one above INT64_MAX: well-formed digits, hence a range error
  // rather than a parse error.
  const Case kCases[] = {
      {"unknown", {"-nope", "x"}, "flag provided but not defined: -nope"},
      {"unknown with value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"missing value", {"-config"}, "flag needs an argument: -config"},
      {"bad int", {"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {"empty int", {"-port="}, "invalid value \"\" for flag -port: parse error"},
      {"int with space", {"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {"misplaced underscore", {"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {"int too large", {"-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {"quoting of the value", {"-port=a\"\n"}, "invalid value \"a\\\"\\n\" for flag -port: parse error"},
      {"bad bool", {"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {"three dashes", {"---port=1"}, "bad flag syntax: ---port=1"},
      {"dash equals", {"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o;
    auto r = o.flags.Parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(FlagSet, HelpUnlessRegistered) {
  // In the last case the unknown -nope follows -h; the help outcome shows that parsing ends at -h,
  // before -nope could turn it into an error.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-port", "1", "-h", "-nope"}}) {
    SCOPED_TRACE(args.front());
    Options o;
    auto r = o.flags.Parse(args);
    EXPECT_EQ(r.outcome, Outcome::kHelp);
    EXPECT_EQ(r.error, "");
  }
  // A registered -h is an ordinary option.
  bool h = false;
  FlagSet flags("orvanta");
  flags.Bool("h", false, "Host mode", &h);
  EXPECT_EQ(flags.Parse({"-h"}).outcome, Outcome::kOk);
  EXPECT_TRUE(h);
  // Registering h claims only that spelling; -help still asks for help.
  EXPECT_EQ(flags.Parse({"-help"}).outcome, Outcome::kHelp);
}

TEST(FlagSet, UsageMatchesGo) {
  Options o;
  // Options come out sorted by name, not in registration order: password precedes port although it
  // was registered after it. Defaults of "", 0 and false are not printed. The one-letter boolean
  // keeps its description on the same line, after a tab.
  EXPECT_EQ(o.flags.Usage(),
            "Usage of orvanta:\n"
            "  -config string\n"
            "    \tPath to config file\n"
            "  -db string\n"
            "    \tPath to database file\n"
            "  -password string\n"
            "    \tPassword for encrypting private keys\n"
            "  -port int\n"
            "    \tPort to listen on\n"
            "  -v\tVerbose output\n");

  std::string s;
  int64_t n = 0;
  bool b = false, quiet = false;
  // These defaults are not zero values, so they are printed, the string one quoted and escaped. A
  // line break in a description is indented again, and a back-quoted word replaces the type name
  // and loses its quotes.
  FlagSet flags("tool");
  flags.String("name", "a \"b\"", "Your name", &s);
  flags.Int("count", 3, "How many", &n);
  flags.Bool("color", true, "Colour output\nwhen a terminal", &b);
  flags.Bool("quiet", false, "Read from `file`", &quiet);
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -color\n"
            "    \tColour output\n"
            "    \twhen a terminal (default true)\n"
            "  -count int\n"
            "    \tHow many (default 3)\n"
            "  -name string\n"
            "    \tYour name (default \"a \\\"b\\\"\")\n"
            "  -quiet file\n"
            "    \tRead from file\n");
}

TEST(ParseInt, GoReadings) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;  // nullopt: invalid syntax
    // Read only when value is empty: tells an out-of-range number from malformed text.
    bool range = false;
  };
  // A leading 0 means octal: 0755 is 7*64 + 5*8 + 5 = 493, and 08 fails because 8 is no octal
  // digit. An underscore may follow a base prefix or sit between digits, but not lead or trail.
  // The negative limit reaches one further than the positive, so the same digits pass with a minus
  // sign and overflow without it.
  const Case kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"0755", 493},
      {"0o17", 15},
      {"0O17", 15},
      {"0XfF", 255},
      {"0x_1", 1},
      {"1_000_000", 1000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt, true},
      {"-9223372036854775809", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInt(c.text);
    if (c.value) {
      // Must end the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(c.range ? kOutOfRange : kInvalidSyntax)) << r.error().text();
    }
  }
}

TEST(ParseBool, GoSpellingsOnly) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Neither case folding nor trimming is done: "tRUE" and " true" fail although "TRUE" and "true"
  // pass.
  for (std::string_view bad : {"", "yes", "on", "tRUE", "2", " true"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(kInvalidSyntax));
  }
}

}  // namespace
}  // namespace orvanta
