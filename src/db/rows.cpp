/*
 * Converts SQLite cells into C++ values and builds the errors for reads that cannot be done. The
 * destination type selects the ScanCell overload and with it a converter; assign then stores the
 * value or wraps the converter's error with the column's index and name. Converters go by the type
 * stored in the cell, so one column may hold an integer in one row and text in another. ListText
 * writes the list form that toList reads back.
 */
#include "db/rows.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvanta::db {
namespace {

// The case numbers follow the order of the alternatives in Cell, so the two must change together.
std::string_view cellKind(const Cell& c) {
  switch (c.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    default: return "blob";
  }
}

Error unsupported(const Cell& c, std::string_view to) {
  return Error(fmt::format("converting {} to {} is unsupported", cellKind(c), to));
}

// from_chars skips no spaces and takes no leading plus, and the whole text must be used up: "-5"
// reads, "12a" and " 7" fail. A number beyond int64 fails with the same message.
Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Fail(fmt::format("converting text \"{}\" to int64: invalid syntax", s));
  }
  return v;
}

const std::string* textOf(const Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return s;
  if (auto* b = std::get_if<Blob>(&c)) return &b->bytes;
  return nullptr;
}

Result<int64_t> toInt(const Cell& c) {
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  if (auto* d = std::get_if<double>(&c)) {
    // The upper bound is exclusive because 2^63 does not fit int64 and casting it would be
    // undefined. NaN fails the trunc comparison and infinities fail the range, so 3.0 gives 3
    // while 3.5 goes to the error.
    if (std::trunc(*d) == *d && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18) {
      return static_cast<int64_t>(*d);
    }
    return Fail(fmt::format("converting real {} to int64 is unsupported", *d));
  }
  if (auto* s = textOf(c)) return parseInt(*s);
  return Fail(unsupported(c, "int64"));
}

Result<std::string> toText(const Cell& c) {
  if (auto* s = textOf(c)) return *s;
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&c)) return fmt::format("{}", *d);
  return Fail(unsupported(c, "string"));
}

Result<bool> toBool(const Cell& c) {
  if (auto* i = std::get_if<int64_t>(&c)) return *i > 0;
  // Just the listed spellings match, so "tRUE" is an error rather than false.
  if (auto* s = textOf(c)) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (auto t : kTrue) {
      if (*s == t) return true;
    }
    for (auto f : kFalse) {
      if (*s == f) return false;
    }
    return Fail(fmt::format("converting text \"{}\" to bool: invalid syntax", *s));
  }
  return Fail(unsupported(c, "bool"));
}

Result<models::Timestamp> toTime(const Cell& c) {
  if (auto* s = textOf(c)) return models::Timestamp::ParseDB(*s);
  if (auto* i = std::get_if<int64_t>(&c)) {
    // Thirteen digits are taken as milliseconds, the usual JavaScript form.
    if (*i >= 1'000'000'000'000 && *i < 10'000'000'000'000) {
      // 1700000000123 becomes 1700000000 seconds and 123000000 nanoseconds.
      return models::Timestamp::FromUnix(*i / 1000, (*i % 1000) * 1'000'000);
    }
    return models::Timestamp::FromUnix(*i);
  }
  return Fail(unsupported(c, "time"));
}

Result<std::vector<std::string>> toList(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return std::vector<std::string>{};
  const std::string* s = textOf(c);
  if (s == nullptr) return Fail(unsupported(c, "list"));
  if (s->empty()) return std::vector<std::string>{};
  // With exceptions off, malformed JSON gives a discarded value, for which is_array() is false, so
  // it ends in the same error as a non-array.
  const auto j = nlohmann::json::parse(*s, nullptr, false);
  std::vector<std::string> out;
  bool ok = j.is_array();
  for (size_t k = 0; ok && k < j.size(); ++k) {
    ok = j[k].is_string();
    if (ok) out.push_back(j[k].get<std::string>());
  }
  if (!ok) return Fail(Error("converting text to list: not a JSON array of texts"));
  return out;
}

// On failure `*dest` keeps its old value.
template <class T>
Status assign(const Row& row, size_t i, Result<T> v, T* dest) {
  if (!v) {
    return Fail(Error(fmt::format("scan error on column index {}, name \"{}\": {}", i,
                                  i < row.Columns().size() ? row.Columns()[i] : "", v.error().text())));
  }
  *dest = std::move(*v);
  return {};
}

}  // namespace

Status ScanCell(const Row& row, size_t i, int64_t* dest) { return assign(row, i, toInt(row[i]), dest); }
Status ScanCell(const Row& row, size_t i, std::string* dest) { return assign(row, i, toText(row[i]), dest); }
Status ScanCell(const Row& row, size_t i, bool* dest) { return assign(row, i, toBool(row[i]), dest); }
Status ScanCell(const Row& row, size_t i, models::Timestamp* dest) {
  return assign(row, i, toTime(row[i]), dest);
}

Status ScanCell(const Row& row, size_t i, std::vector<std::string>* dest) {
  return assign(row, i, toList(row[i]), dest);
}

std::string ListText(const std::vector<std::string>& texts) {
  if (texts.empty()) return "";
  // The texts must be valid UTF-8, as dump() throws on other bytes.
  return nlohmann::json(texts).dump();
}

// Scan returns this before it reads a cell, so no destination has changed. Three columns with two
// destinations give "expected 3 destination arguments in Scan, not 2".
Error Row::scanCountError(size_t destinations) const {
  return Error(fmt::format("expected {} destination arguments in Scan, not {}", size(), destinations));
}

Error MissingDestinationError(std::string_view column) {
  return Error(fmt::format("missing destination name {}", column));
}

}  // namespace orvanta::db
