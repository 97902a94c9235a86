#include "app/config/config_reading.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/diagnostics.h"

namespace orvelgate {
namespace {

std::string FileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string OriginText(const ConfigValue& v) {
  switch (v.Origin) {
    case ValueOrigin::kFile: return "file";
    case ValueOrigin::kDefault: return "default";
    case ValueOrigin::kBadValue: return "default (bad value \"" + v.Read + "\")";
    case ValueOrigin::kUnusable: return "none: unusable, the link stays unconnected";
  }
  return {};
}

bool NamedByAProblem(std::size_t line, const std::vector<ConfigProblem>& problems) {
  for (const ConfigProblem& p : problems)
    if (p.Unread && p.Line == line) return true;
  return false;
}

void AddSkippedLines(const ConfigReading& r, const std::string& name,
                     std::vector<ConfigLine>& lines) {
  std::size_t named = 0, more = 0;
  for (const IniLineFault& skipped : r.SkippedLines) {
    if (NamedByAProblem(skipped.Line, r.Config.Problems)) continue;
    if (named == kMaxSkippedLinesNamed) {
      ++more;
      continue;
    }
    ++named;
    const bool header = std::find(r.SkippedHeaders.begin(), r.SkippedHeaders.end(),
                                  skipped.Line) != r.SkippedHeaders.end();
    lines.push_back({Severity::kWarning,
                     name + " line " + std::to_string(skipped.Line) + " skipped (" +
                         skipped.Describe() +
                         (header ? "); it was a section header, so the keys after it stand in no "
                                   "section until the next one"
                                 : "); the other lines count")});
  }
  if (more > 0) {
    lines.push_back({Severity::kWarning,
                     name + ": " + std::to_string(more) + " more lines skipped, as above"});
  }
}

// Each problem; of the keys in no section (no section named) the first few.
void AddProblems(const std::vector<ConfigProblem>& problems, const std::string& name,
                 std::vector<ConfigLine>& lines) {
  std::size_t inNoSection = 0;
  for (const ConfigProblem& p : problems) {
    if (p.Section.empty() && ++inNoSection > kMaxSkippedLinesNamed) continue;
    lines.push_back({Severity::kWarning, DescribeProblem(p, name)});
  }
  if (inNoSection > kMaxSkippedLinesNamed) {
    lines.push_back({Severity::kWarning,
                     name + ": " + std::to_string(inNoSection - kMaxSkippedLinesNamed) +
                         " more keys stand in no section, as above"});
  }
}

}  // namespace

ConfigReading ReadConfigText(std::string path, const std::optional<std::string>& text,
                             int error) {
  ConfigReading reading;
  reading.Path = std::move(path);
  if (!text) {
    const bool missing = error == ENOENT;
    reading.State = missing ? ConfigFileState::kMissing : ConfigFileState::kUnreadable;
    if (!missing) reading.Fault = ErrnoText(error);
    reading.Config = CheckConfig(IniFile());
    return reading;
  }
  IniFile ini = IniFile::Parse(*text);
  reading.SkippedLines = ini.SkippedLines();
  reading.SkippedHeaders = ini.SkippedHeaders();
  reading.State = ConfigFileState::kRead;
  if (!reading.SkippedLines.empty() && ini.TextLines() == 0) {
    reading.State = ConfigFileState::kNotText;
    reading.Fault = "line " + std::to_string(reading.SkippedLines.front().Line) + ": " +
                    reading.SkippedLines.front().Describe();
  }
  reading.Config = CheckConfig(ini);
  return reading;
}

std::vector<ConfigLine> ConfigJournalLines(const ConfigReading& r) {
  std::vector<ConfigLine> lines;
  const std::string name = FileName(r.Path);
  switch (r.State) {
    case ConfigFileState::kRead: break;
    case ConfigFileState::kMissing:
      lines.push_back({Severity::kInfo, name + ": " + r.Path + " does not exist; using the defaults"});
      break;
    case ConfigFileState::kUnreadable:
      lines.push_back({Severity::kWarning, name + ": " + r.Path + " cannot be read (" + r.Fault +
                                               "); using the defaults"});
      break;
    case ConfigFileState::kNotText:
      // A server's address that was written but cannot be read is still not the default.
      lines.push_back({Severity::kWarning, name + ": " + r.Path + " holds no readable line (" +
                                               r.Fault + "); using the defaults"});
      AddProblems(r.Config.Problems, name, lines);
      return lines;
  }
  AddSkippedLines(r, name, lines);
  AddProblems(r.Config.Problems, name, lines);
  return lines;
}

bool HasConfigProblems(const ConfigReading& reading) {
  for (const ConfigLine& line : ConfigJournalLines(reading))
    if (line.Level != Severity::kInfo) return true;
  return false;
}

std::string ConfigListing(const ConfigReading& reading) {
  std::string out = FileName(reading.Path) + ": " + reading.Path + "\n";
  for (const ConfigValue& v : reading.Config.Values) {
    std::string item = "[" + v.Section + "] " + v.Key + "=" + ShownValue(v.Value);
    if (item.size() < 40) item.resize(40, ' ');
    out += item + " " + OriginText(v) + "\n";
  }
  for (const ConfigLine& line : ConfigJournalLines(reading)) out += line.Text + "\n";
  return out;
}

}  // namespace orvelgate
