/*
 * Writes TZif bytes and a temporary folder of zone files for the loader. Two helpers append
 * integers and block headers to a string, TZifFile() joins the two blocks and the footer, and
 * ZoneFolder stores the results and points the loader at them.
 */
#include "support/zone_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "timer/time_zone.h"

namespace orvanta::testing {
namespace {

void bigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void header(std::string& out, uint64_t timecnt, uint64_t typecnt) {
  out += "TZif2";
  out.append(15, '\0');
  // The final 4 is the length of "ZZZ" with its NUL. The header takes 5 + 15 + 24 = 44 bytes.
  for (uint64_t count : {uint64_t{0}, uint64_t{0}, uint64_t{0}, timecnt, typecnt, uint64_t{4}}) bigEndian(out, count, 4);
}

}  // namespace

std::string TZifFile(int32_t initial, const std::vector<std::pair<int64_t, int32_t>>& changes,
                     std::string_view footer) {
  // Distinct offsets, the initial one at index 0. From 3600 with changes to 7200 and 3600, the
  // types are {3600, 7200} and the changes store indexes 1 and 0.
  std::vector<int32_t> types{initial};
  for (const auto& [at, offset] : changes) {
    if (std::find(types.begin(), types.end(), offset) == types.end()) types.push_back(offset);
  }
  std::string out;
  // A version 1 block with one type and no changes: readers of version 2
  // skip it.
  header(out, 0, 1);
  bigEndian(out, static_cast<uint32_t>(initial), 4);
  out += '\0';
  out += '\0';
  out.append("ZZZ\0", 4);

  header(out, changes.size(), types.size());
  for (const auto& c : changes) bigEndian(out, static_cast<uint64_t>(c.first), 8);
  for (const auto& c : changes) {
    out += static_cast<char>(std::find(types.begin(), types.end(), c.second) - types.begin());
  }
  for (int32_t offset : types) {
    bigEndian(out, static_cast<uint32_t>(offset), 4);
    out += '\0';
    out += '\0';
  }
  // The explicit length keeps the NUL, which a plain append would drop.
  out.append("ZZZ\0", 4);
  out += '\n';
  out += footer;
  out += '\n';
  return out;
}

ZoneFolder::ZoneFolder() : previous_(timer::ZoneInfoDir()) {
  Write("Europe/Berlin", TZifFile(3600, {}, kBerlinRule));
  Write("America/New_York", TZifFile(-5 * 3600, {}, kNewYorkRule));
  Write("Australia/Sydney", TZifFile(10 * 3600, {}, kSydneyRule));
  Write("Asia/Kolkata", TZifFile(19800, {}, kKolkataRule));
  timer::SetZoneInfoDir(dir_.path().string());
}

// Runs before dir_ is destroyed, so the loader has left the folder by then.
ZoneFolder::~ZoneFolder() { timer::SetZoneInfoDir(previous_); }

void ZoneFolder::Write(const std::string& name, const std::string& bytes) {
  std::filesystem::path p = dir_.path() / name;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // load.
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace orvanta::testing
