/*
 * Reads and writes the captions and queue_pins tables through the caller's Executor and keeps no
 * state of its own. Single-value lookups hand their rows to firstText, which tells "no row" apart
 * from a failed read. MoveCaption is built from GetCaption and SetCaption, so it relies on an
 * empty caption meaning a deleted row.
 */
#include "db/queue_rows.h"

#include "db/db.h"

namespace orvanta::db {
namespace {

// The cast is needed because Value takes integral types and a scoped enum is not one. The numbers
// are stored in the rows, so renumbering Place would relabel existing captions.
int64_t placeValue(Place p) { return static_cast<int64_t>(p); }

// A NULL in the first cell is an error here, not an absent value, because ScanCell reads no NULL
// into a string.
Result<std::optional<std::string>> firstText(const Rows& rows) {
  if (rows.empty()) return std::optional<std::string>();
  std::string text;
  TRY(ScanCell(rows[0], 0, &text));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> GetCaption(Executor& db, int64_t botID, Place place, const std::string& name) {
  return firstText(TRY(db.Query(
      "SELECT caption FROM captions WHERE bot_id = ? AND place = ? AND content_filename = ?",
      {botID, placeValue(place), name})));
}

Result<std::map<std::string, std::string>> GetCaptions(Executor& db, int64_t botID, Place place) {
  Rows rows = TRY(db.Query("SELECT content_filename, caption FROM captions WHERE bot_id = ? AND place = ?",
                           {botID, placeValue(place)}));
  std::map<std::string, std::string> out;
  for (const Row& row : rows) {
    std::string name, caption;
    TRY(row.Scan(&name, &caption));
    out.emplace(std::move(name), std::move(caption));
  }
  return out;
}

Status SetCaption(Executor& db, int64_t botID, Place place, const std::string& name, const std::string& caption) {
  if (caption.empty()) {
    TRY(db.Exec("DELETE FROM captions WHERE bot_id = ? AND place = ? AND content_filename = ?",
                {botID, placeValue(place), name}));
    return {};
  }
  TRY(db.Exec("INSERT INTO captions (bot_id, place, content_filename, caption) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (bot_id, place, content_filename) DO UPDATE SET caption = excluded.caption",
              {botID, placeValue(place), name, caption}));
  return {};
}

// Source and target must differ, since the last step deletes the source row.
Status MoveCaption(Executor& db, int64_t botID, Place from, const std::string& fromName, Place to,
                   const std::string& toName) {
  auto caption = TRY(GetCaption(db, botID, from, fromName));
  // The file at the new place is a new one: an old caption there goes. Most
  // files have no caption at either place, and then nothing is written.
  if (!caption && !TRY(GetCaption(db, botID, to, toName))) return {};
  // With no caption at the source, the empty text makes SetCaption delete the old row at the
  // target.
  TRY(SetCaption(db, botID, to, toName, caption.value_or("")));
  if (caption) TRY(SetCaption(db, botID, from, fromName, ""));
  return {};
}

Result<std::optional<std::string>> GetPin(Executor& db, int64_t botID) {
  return firstText(TRY(db.Query("SELECT content_filename FROM queue_pins WHERE bot_id = ?", {botID})));
}

// The conflict on bot_id keeps one pin per bot: pinning b.jpg after a.jpg leaves just b.jpg.
Status SetPin(Executor& db, int64_t botID, const std::string& name) {
  TRY(db.Exec("INSERT INTO queue_pins (bot_id, content_filename) VALUES (?, ?) "
              "ON CONFLICT (bot_id) DO UPDATE SET content_filename = excluded.content_filename",
              {botID, name}));
  return {};
}

Status ClearPin(Executor& db, int64_t botID) {
  TRY(db.Exec("DELETE FROM queue_pins WHERE bot_id = ?", {botID}));
  return {};
}

}  // namespace orvanta::db
