#include "events/journal_replay.h"

#include <algorithm>
#include <optional>
#include <string>

#include "events/journaled_event.h"

namespace orvelgate {
namespace {

std::optional<std::string> WriteSpoolFile(const JournaledEvent& event, SpoolStore& store) {
  if (event.Kind == JournaledKind::T7EventReport) return store.WriteT7EventFile(event.Bytes);
  EventRecord::Bytes record{};
  std::copy_n(event.Bytes.begin(), record.size(), record.begin());
  return store.WriteEventFile(record);
}

}  // namespace

JournalReplay SpoolJournalEntries(const std::vector<JournalEntry>& entries, EventJournal& journal,
                                  SpoolStore& store, JournalRetirement* later) {
  JournalReplay replay;
  for (const JournalEntry& entry : entries) {
    const auto event = DecodeJournaledEvent(entry.payload);
    std::optional<std::string> file;
    if (!event) {
      ++replay.unusable;
    } else if ((file = WriteSpoolFile(*event, store))) {
      ++replay.spooled;
      if (!store.NamesDurable()) {
        if (later) store.RetireWhenDelivered(*file, entry.id, *later);
        continue;
      }
    } else {
      ++replay.notWritten;
      replay.refused.push_back({entry.id, *event});
      continue;
    }
    journal.Retire(entry.id);
  }
  if (replay.spooled + replay.unusable > 0) replay.commit = journal.Commit().status;
  return replay;
}

}  // namespace orvelgate
