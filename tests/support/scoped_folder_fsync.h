#pragma once
// Makes every folder flush of the process answer with a chosen errno (0: done) while it
// lives, and counts the flushes asked for; the real call comes back afterwards. One at a
// time.

#include <atomic>

#include "common/folder_sync.h"

namespace orvelgate::testing {

class ScopedFolderFsync {
 public:
  explicit ScopedFolderFsync(int error) {
    Answer() = error;
    Count() = 0;
    previous_ = ReplaceFolderFsync(&Answering);
  }
  ~ScopedFolderFsync() { ReplaceFolderFsync(previous_); }
  ScopedFolderFsync(const ScopedFolderFsync&) = delete;
  ScopedFolderFsync& operator=(const ScopedFolderFsync&) = delete;

  void AnswerWith(int error) { Answer() = error; }
  int Calls() const { return Count(); }

 private:
  static int Answering(int /*fd*/) {
    ++Count();
    return Answer();
  }
  static std::atomic<int>& Answer() {
    static std::atomic<int> answer{0};
    return answer;
  }
  static std::atomic<int>& Count() {
    static std::atomic<int> count{0};
    return count;
  }

  FolderFsync previous_ = nullptr;
};

}  // namespace orvelgate::testing
