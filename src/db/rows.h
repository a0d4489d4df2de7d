// Values that go into and come out of SQL statements: statement parameters
// (Value), the cells of result rows (Cell, Row, Rows) and the readers that turn
// rows into records, by column name or by position. Plain values; safe to
// read from many threads, not to mutate concurrently.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "models/bot.h"
#include "models/timestamp.h"

namespace orvanta::db {

// The bytes of a BLOB cell.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One SQLite value: NULL (monostate), INTEGER, REAL, TEXT or BLOB.
using Cell = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// The database text of a list of texts: the text of a JSON array, "" for an
// empty list (the default of such columns, so that rows without a list look
// like the rows made before the column was).
std::string ListText(const std::vector<std::string>& texts);

// A statement parameter for a "?" placeholder. Booleans bind as the integers
// 1 and 0, a Timestamp as its database text (Timestamp::FormatDB), a list of
// texts as ListText, nullptr as NULL.
class Value {
 public:
  Value(std::nullptr_t) {}
  Value(bool b) : cell_(int64_t{b ? 1 : 0}) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : cell_(static_cast<int64_t>(i)) {}
  Value(double d) : cell_(d) {}
  Value(const char* s) : cell_(std::string(s)) {}
  Value(std::string s) : cell_(std::move(s)) {}
  Value(std::string_view s) : cell_(std::string(s)) {}
  Value(Blob b) : cell_(std::move(b)) {}
  Value(const models::Timestamp& t) : cell_(t.FormatDB()) {}
  Value(const std::vector<std::string>& texts) : cell_(ListText(texts)) {}

  const Cell& cell() const { return cell_; }

 private:
  Cell cell_;
};
using Args = std::vector<Value>;

class Row;

// Reads cell `i` of `row` into a destination. Integers: INTEGER, an integral
// REAL or a decimal TEXT. Text: TEXT or BLOB as is, numbers in decimal.
// Booleans: any INTEGER above 0 is true; TEXT "1", "t", "true" (and "0", "f",
// "false", any case) also read. Timestamps: TEXT in one of the database forms
// (Timestamp::ParseDB; text that fits none reads as the zero time), or INTEGER
// Unix seconds (13 digits: milliseconds). Lists of texts: a ListText, NULL
// or "" as the empty list. NULL into any of the others fails, as does any
// other mismatch; the error names the column:
// "scan error on column index 3, name \"bio\": converting NULL to string is unsupported".
Status ScanCell(const Row& row, size_t i, int64_t* dest);
Status ScanCell(const Row& row, size_t i, std::string* dest);
Status ScanCell(const Row& row, size_t i, bool* dest);
Status ScanCell(const Row& row, size_t i, models::Timestamp* dest);
Status ScanCell(const Row& row, size_t i, std::vector<std::string>* dest);

// One result row: the statement's column names (shared by all its rows) and
// one cell per column.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Cell> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  const std::vector<std::string>& Columns() const { return *columns_; }
  size_t size() const { return cells_.size(); }
  const Cell& operator[](size_t i) const { return cells_.at(i); }
  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(cells_.at(i)); }

  // Reads the cells in order into one destination each (int64_t*,
  // std::string*, bool*, models::Timestamp*); the number of destinations must
  // equal the number of columns.
  template <class... D>
  Status Scan(D*... dest) const {
    if (sizeof...(D) != size()) return Fail(scanCountError(sizeof...(D)));
    Status st;
    size_t i = 0;
    ((st = st ? ScanCell(*this, i++, dest) : st), ...);
    return st;
  }

 private:
  Error scanCountError(size_t destinations) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Cell> cells_;
};

// All rows of one query, in the order SQLite returned them.
class Rows {
 public:
  Rows() : columns_(std::make_shared<const std::vector<std::string>>()) {}
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const { return *columns_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_.at(i); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

// A record that lists its columns (the models records do, see models/bot.h).
template <class T>
concept Record = requires {
  { T::Columns() } -> std::convertible_to<std::span<const models::ColumnField<T>>>;
};

// The error for a selected column that no field of the record names:
// "missing destination name <column>".
Error MissingDestinationError(std::string_view column);

// By name: fills `out` from every column of `row`, each into the field that
// carries that column name. A column without such a field fails the read, and
// so does a cell that cannot be read into its field (see ScanCell). Fields
// whose columns were not selected keep their values.
template <Record T>
Status ScanInto(const Row& row, T* out) {
  const auto fields = T::Columns();
  for (size_t i = 0; i < row.size(); ++i) {
    const std::string& name = row.Columns()[i];
    // "SELECT *" gives the columns in field order: look there first.
    auto it = i < fields.size() && fields[i].column == name
                  ? fields.begin() + static_cast<std::ptrdiff_t>(i)
                  : std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.column == name; });
    if (it == fields.end()) return Fail(MissingDestinationError(name));
    TRY(std::visit([&](auto member) { return ScanCell(row, i, &(out->*member)); }, it->field));
  }
  return {};
}

template <Record T>
Result<T> ScanRecord(const Row& row) {
  T out{};
  TRY(ScanInto(row, &out));
  return out;
}

}  // namespace orvanta::db
