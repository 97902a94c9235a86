#include "common/folder_lock.h"

#include <charconv>
#include <filesystem>

namespace orvelgate {

std::string FolderLockPathBeside(const std::string& file) {
  return (std::filesystem::path(file).parent_path() / FolderLock::kFileName).string();
}

std::optional<pid_t> ParseLockHolder(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;  // not written whole
  text = text.substr(0, end);
  long value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size() || value <= 0 ||
      value > 0x7fffffff) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

}  // namespace orvelgate
