#include "common/ini_file.h"

#include <cerrno>
#include <vector>

#include "common/whole_file.h"

namespace orvelgate {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Fold(std::string_view s) {
  std::string folded(s);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool EnclosedInQuotes(std::string_view s) {
  return s.size() >= 2 && IsQuote(s.front()) && s.front() == s.back();
}

struct Line {
  std::string_view text;    // without its line ending
  std::string_view ending;  // "\r\n", "\n", a final "\r", or empty for a last line without one
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::size_t length = nl == std::string_view::npos ? text.size() : nl;
    std::size_t endingLength = nl == std::string_view::npos ? 0 : 1;
    if (length > 0 && text[length - 1] == '\r') {
      --length;
      ++endingLength;
    }
    lines.push_back({text.substr(0, length), text.substr(length, endingLength)});
    text.remove_prefix(length + endingLength);
  }
  return lines;
}

// A skipped line is classified by what it was meant to be, so that reader and writer
// agree on where sections end and which line a key had.
enum class LineKind { Blank, Section, Pair, Other, SkippedHeader, SkippedPair, SkippedOther };

struct Classified {
  LineKind kind = LineKind::Other;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // trimmed, quotes still on
};

bool IsControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// A skipped line: a header when its first byte other than blanks and control bytes is
// "["; the key it was meant to give when a key free of control bytes stands before "=".
Classified ClassifySkipped(std::string_view line) {
  std::size_t first = 0;
  while (first < line.size() && (IsBlank(line[first]) || IsControlByte(line[first]))) ++first;
  if (first < line.size() && line[first] == '[') return {LineKind::SkippedHeader, {}, {}};
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {LineKind::SkippedOther, {}, {}};
  const std::string_view key = Trim(line.substr(0, eq));
  if (key.empty() || FindIniLineFault(key, 0)) return {LineKind::SkippedOther, {}, {}};
  return {LineKind::SkippedPair, key, {}};
}

Classified Classify(std::string_view line) {
  if (FindIniLineFault(line, 0)) return ClassifySkipped(line);
  const std::string_view t = Trim(line);
  if (t.empty()) return {LineKind::Blank, {}, {}};
  if (t.front() == '[') {
    const std::size_t close = t.find(']');
    if (close == std::string_view::npos) return {};
    return {LineKind::Section, Trim(t.substr(1, close - 1)), {}};
  }
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return {};
  return {LineKind::Pair, key, Trim(t.substr(eq + 1))};
}

std::string StoredValue(std::string_view raw) {
  if (EnclosedInQuotes(raw)) raw = raw.substr(1, raw.size() - 2);
  return std::string(raw.substr(0, IniFile::kMaxValueLength));
}

std::optional<int64_t> ParseDigits(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * base + d;
    if (value > (int64_t{1} << 31)) return std::nullopt;  // out of range already
  }
  return value;
}

// Line breaks, NUL and the other control bytes but tab: the reader would skip the line.
bool HasControlByte(std::string_view s) {
  for (const char c : s)
    if (IsControlByte(c)) return true;
  return false;
}

bool WritableName(std::string_view name) {
  return !name.empty() && Trim(name) == name && !HasControlByte(name);
}

}  // namespace

IniFile IniFile::Load(const std::string& path) {
  int error = 0;  // an unreadable file reads as an empty one
  const auto text = ReadWholeFile(path, error);
  return Parse(text ? std::string_view(*text) : std::string_view());
}

IniFile IniFile::Parse(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  IniFile ini;
  std::optional<std::string_view> section;
  std::size_t skippedHeader = 0;  // while in no section: the header skipped before
  std::size_t number = 0;
  for (const Line& line : SplitLines(text)) {
    ++number;
    const Classified c = Classify(line.text);
    switch (c.kind) {
      case LineKind::SkippedHeader:
        ini.skippedHeaders_.push_back(number);
        section.reset();
        skippedHeader = number;
        break;
      case LineKind::SkippedPair:
        if (section || skippedHeader)
          ini.unused_.push_back({std::string(section.value_or("")), std::string(c.name), {},
                                 number, true, section ? 0 : skippedHeader});
        break;
      case LineKind::Section:
        section = c.name;
        skippedHeader = 0;
        break;
      case LineKind::Pair:
        if (section) {
          ini.values_.emplace(std::make_pair(Fold(*section), Fold(c.name)),
                              Entry{std::string(*section), std::string(c.name),
                                    StoredValue(c.value), number});
        } else if (skippedHeader) {
          ini.unused_.push_back({{}, std::string(c.name), StoredValue(c.value), number, false,
                                 skippedHeader});
        }
        break;
      default: break;
    }
    if (c.kind == LineKind::SkippedHeader || c.kind == LineKind::SkippedPair ||
        c.kind == LineKind::SkippedOther) {
      ini.skipped_.push_back(*FindIniLineFault(line.text, number));
    } else if (c.kind != LineKind::Blank) {
      ++ini.textLines_;
    }
  }
  return ini;
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
  const Entry* entry = Find(section, key);
  if (!entry) return std::nullopt;
  return entry->Value;
}

std::vector<IniFile::Entry> IniFile::Entries() const {
  std::vector<Entry> entries;
  entries.reserve(values_.size());
  for (const auto& [names, entry] : values_) entries.push_back(entry);
  return entries;
}

const IniFile::Entry* IniFile::Find(std::string_view section, std::string_view key) const {
  const auto it = values_.find({Fold(Trim(section)), Fold(Trim(key))});
  return it == values_.end() ? nullptr : &it->second;
}

void IniFile::Erase(std::string_view section, std::string_view key) {
  values_.erase({Fold(Trim(section)), Fold(Trim(key))});
}

void IniFile::Set(std::string_view section, std::string_view key, std::string value) {
  values_.insert_or_assign({Fold(Trim(section)), Fold(Trim(key))},
                           Entry{std::string(Trim(section)), std::string(Trim(key)),
                                 std::move(value), 0});
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  return Value(section, key).value_or(std::string(def));
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  return ParseProfileInteger(Value(section, key).value_or("")).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::optional<int32_t> ParseProfileInteger(std::string_view text) {
  std::optional<int64_t> value;
  if (text.size() >= 3 && (text.starts_with("0x") || text.starts_with("0X"))) {
    value = ParseDigits(text.substr(2), 16);
  } else if (text.starts_with("$")) {
    value = ParseDigits(text.substr(1), 16);
  } else {
    const bool negative = text.starts_with("-");
    if (negative || text.starts_with("+")) text.remove_prefix(1);
    value = ParseDigits(text, 10);
    if (value && negative) *value = -*value;
  }
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*value);
}

namespace {

// A value with blanks at an end, or that a reader would take for quoted, goes in quotes.
std::string WrittenValue(std::string_view value) {
  const bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                        EnclosedInQuotes(value));
  return quote ? "\"" + std::string(value) + "\"" : std::string(value);
}

// The file's own line ending: that of its first line ended by LF or CR LF.
std::string_view FileNewline(const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    if (l.ending == "\r\n" || l.ending == "\n") return l.ending;
  }
  return "\n";
}

// Where a key's new value goes: the first line the reader would take for the key, or a
// skipped line meant to be it, in any section of that name; else after the last
// non-blank line of the first section of that name; else (neither) in a new section at
// the end. A skipped header ends a section as it does for the reader.
struct KeyPlace {
  std::optional<std::size_t> replaceAt, insertAfter;
};

KeyPlace FindKeyPlace(const std::vector<Line>& lines, std::string_view section,
                      std::string_view key) {
  const std::string wanted = Fold(section), wantedKey = Fold(key);
  bool inWanted = false, inFirst = false;
  KeyPlace place;
  for (std::size_t i = 0; i < lines.size() && !place.replaceAt; ++i) {
    const Classified c = Classify(lines[i].text);
    const bool keyLine = c.kind == LineKind::Pair || c.kind == LineKind::SkippedPair;
    if (c.kind == LineKind::SkippedHeader) {
      inWanted = inFirst = false;
    } else if (c.kind == LineKind::Section) {
      inWanted = Fold(c.name) == wanted;
      inFirst = inWanted && !place.insertAfter;
      if (inFirst) place.insertAfter = i;
    } else if (inWanted && keyLine && Fold(c.name) == wantedKey) {
      place.replaceAt = i;
    } else if (inFirst && c.kind != LineKind::Blank) {
      place.insertAfter = i;
    }
  }
  return place;
}

// The key's line with its new value: the key as spelt and the blanks after "=" kept,
// unless they would make a line too long to be read; then the key alone.
std::string ReplacedLine(std::string_view line, std::string_view stored) {
  const std::size_t eq = line.find('=');
  std::size_t at = eq + 1;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at + stored.size() <= kMaxIniLineLength)
    return std::string(line.substr(0, at)).append(stored);
  return std::string(Trim(line.substr(0, eq))).append("=").append(stored);
}

}  // namespace

std::optional<std::string> SetIniValue(std::string_view text, std::string_view section,
                                       std::string_view key, std::string_view value) {
  if (!WritableName(section) || section.find(']') != std::string_view::npos ||
      !WritableName(key) || key.find('=') != std::string_view::npos || key.front() == '[' ||
      HasControlByte(value))
    return std::nullopt;

  const std::string stored = WrittenValue(value);
  if (section.size() + 2 > kMaxIniLineLength || key.size() + 1 + stored.size() > kMaxIniLineLength)
    return std::nullopt;  // a line the reader would skip
  std::string_view bom;
  if (text.starts_with(kUtf8Bom)) {
    bom = kUtf8Bom;
    text.remove_prefix(kUtf8Bom.size());
  }
  const std::vector<Line> lines = SplitLines(text);
  const std::string_view newline = FileNewline(lines);
  const auto [replaceAt, insertAfter] = FindKeyPlace(lines, section, key);

  std::string out(bom);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (replaceAt == i) {
      out.append(ReplacedLine(l.text, stored)).append(l.ending);
      continue;
    }
    out.append(l.text);
    if (!replaceAt && insertAfter == i) {
      // A last line without an ending gets one; a lone CR ending is completed to CR LF
      // (replacing it would make a CR left in the line part of its value).
      out.append(l.ending.empty() ? newline : l.ending == "\r" ? "\r\n" : l.ending);
      out.append(key).append("=").append(stored).append(newline);
    } else {
      out.append(l.ending);
    }
  }
  if (!replaceAt && !insertAfter) {
    // A last line ended by a lone CR is completed to CR LF: a whole line ending after
    // the CR would make the CR part of that line's value.
    if (!out.empty() && out.back() == '\r') out.append("\n");
    else if (!out.empty() && out.back() != '\n') out.append(newline);
    out.append("[").append(section).append("]").append(newline);
    out.append(key).append("=").append(stored).append(newline);
  }
  return out;
}

std::optional<Failure> WriteIniString(const std::string& path, std::string_view section,
                                      std::string_view key, std::string_view value,
                                      bool* changed) {
  if (changed) *changed = false;
  int error = 0;
  auto text = ReadWholeFile(path, error);
  if (!text) {
    if (error != ENOENT) return Failure::FromErrno(error, "read " + path);  // keep what is there
    text.emplace();
  }
  const auto updated = SetIniValue(*text, section, key, value);
  if (!updated) {
    return Failure::FromText("[" + std::string(section) + "] " + std::string(key) +
                             " cannot be written on one line of " + path);
  }
  return ReplaceWholeFile(path, *updated, changed);
}

}  // namespace orvelgate
