/*
 * Turns a ChangeRecord into text and back, without touching the disk. Format writes a fixed
 * sequence of lines, and Parse walks the same sequence: framing and line count first, then the
 * keys, then the values, then the rules that tie fields together. The order of the keys is
 * therefore shared by Format, kKeys and the indexes into values, and has to change in all of them
 * at once. FileCache::recover gives up on storing the changes when Parse refuses a record, so a
 * mismatch here costs the recovery.
 */
#include "client/cache/change_record.h"

#include <cstdint>
#include <limits>

const char ChangeRecord::kFormat[] = "zelkfs-changes 1";

namespace {

// A decimal number of at most 18 digits without sign or leading zero (so
// any value fits in int64_t); false for anything else.
bool parse_number(const std::string& text, uint64_t* out) {
  // The length check comes before the loop, so the multiplication below cannot wrap. "0" passes,
  // "007" and the empty string do not.
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

bool parse_flag(const std::string& text, bool* out) {
  if (text != "0" && text != "1") return false;
  *out = text == "1";
  return true;
}

// Never returns an empty vector: text without a separator comes back whole, and empty text gives
// one empty part. Separators side by side give an empty part between them.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos = text.find(separator); pos != std::string::npos;
       pos = text.find(separator, start)) {
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::string ChangeRecord::Format() const {
  std::string text = std::string(kFormat) + "\n";
  text += "object" + (object.empty() ? std::string() : " " + object) + "\n";
  text += "version " + std::to_string(version) + "\n";
  text += "base_size " + std::to_string(base_size) + "\n";
  text += std::string("modified ") + (modified ? "1" : "0") + "\n";
  text += std::string("unpublished ") + (unpublished ? "1" : "0") + "\n";
  text += "stored_size " + std::to_string(stored_size) + "\n";
  text += std::string("mtime_set ") + (mtime_set ? "1" : "0") + "\n";
  text += "unloaded";
  for (const auto& range : unloaded) {
    text += " " + std::to_string(range.first) + "-" + std::to_string(range.second);
  }
  text += "\n";
  return text;
}

bool ChangeRecord::Parse(const std::string& text, ChangeRecord* out, std::string* why) {
  static const char* const kKeys[] = {"object",      "version",     "base_size", "modified",
                                      "unpublished", "stored_size", "mtime_set", "unloaded"};
  constexpr size_t kLines = 1 + sizeof(kKeys) / sizeof(kKeys[0]);
  // Every line ends with a newline: a record cut short never parses.
  if (text.empty() || text.back() != '\n') {
    *why = "it is incomplete";
    return false;
  }
  // The last newline is dropped first, or split would add an empty line at the end and the count
  // would be one too high.
  std::vector<std::string> lines = split(text.substr(0, text.size() - 1), '\n');
  if (lines[0] != kFormat) {
    *why = "it does not start with \"" + std::string(kFormat) + "\"";
    return false;
  }
  if (lines.size() != kLines) {
    *why = "it has " + std::to_string(lines.size()) + " lines instead of " + std::to_string(kLines);
    return false;
  }
  std::vector<std::string> values;
  for (size_t i = 1; i < kLines; i++) {
    const std::string key = kKeys[i - 1];
    const std::string& line = lines[i];
    // The character after the key must be a space, so "versions 3" does not pass for "version".
    if (line.compare(0, key.size(), key) != 0 ||
        (line.size() > key.size() && line[key.size()] != ' ')) {
      *why = "line " + std::to_string(i + 1) + " is not \"" + key + "\"";
      return false;
    }
    values.push_back(line.size() > key.size() ? line.substr(key.size() + 1) : std::string());
  }

  // Filled in locally and moved to *out only at the end, which leaves *out untouched on each
  // failure.
  ChangeRecord record;
  record.object = values[0];
  uint64_t version = 0;
  bool ok = parse_number(values[1], &version) && parse_number(values[2], &record.base_size) &&
            parse_flag(values[3], &record.modified) && parse_flag(values[4], &record.unpublished) &&
            parse_number(values[5], &record.stored_size) &&
            parse_flag(values[6], &record.mtime_set);
  if (!ok) {
    *why = "a value is not a number or a flag of 0 or 1";
    return false;
  }
  record.version = static_cast<int64_t>(version);
  if (!record.modified && !record.unpublished) {
    *why = "it records no changes";
    return false;
  }
  // Splitting an empty list would give one empty item, which the range check refuses.
  if (!values[7].empty()) {
    uint64_t previous_end = 0;
    for (const std::string& item : split(values[7], ' ')) {
      std::vector<std::string> ends = split(item, '-');
      uint64_t start = 0;
      uint64_t end = 0;
      if (ends.size() != 2 || !parse_number(ends[0], &start) || !parse_number(ends[1], &end)) {
        *why = "unloaded range \"" + item + "\" is not START-END";
        return false;
      }
      // Ranges that touch are refused too: after 0-4096, a range 4096-8192 fails because its start
      // equals previous_end. The first range is exempt, as it may start at 0.
      if (start >= end || end > record.base_size ||
          (!record.unloaded.empty() && start <= previous_end)) {
        *why = "unloaded range \"" + item + "\" is empty, out of order or past base_size";
        return false;
      }
      record.unloaded.emplace_back(start, end);
      previous_end = end;
    }
  }
  *out = std::move(record);
  return true;
}
