#pragma once
// Start-up, before the serial port opens: every journal entry that was never retired
// (its event was acknowledged, or taken, but not yet safe elsewhere when the driver
// stopped) is written to a spool file, oldest first, and goes out through the normal
// re-send. Each entry is retired once its file is written; the retirements are synced
// with one commit. An event the spool refuses does not wait for the next start: its
// entry stays live and the event is handed back in `refused`, for the router to hold
// and send once its link is up.

#include <cstddef>
#include <vector>

#include "events/event_journal.h"
#include "events/journaled_event.h"
#include "events/spool_store.h"

namespace orvelgate {

// An event the spool refused, with the entry that keeps it.
struct RefusedEntry {
  uint64_t id = 0;
  JournaledEvent event;
};

struct JournalReplay {
  std::size_t spooled = 0;     // written to spool files and retired
  std::size_t unusable = 0;    // payloads that are no event (retired, nothing to send)
  std::size_t notWritten = 0;  // the spool refused them: their entries stay live
  std::vector<RefusedEntry> refused;  // those events, oldest first
  std::optional<Failure> commit;      // the commit of the retirements
};

// Where the spool's names are not durable a file may vanish at a power cut: its entry is
// then retired through `later` only once the file is delivered (none: it stays live).
JournalReplay SpoolJournalEntries(const std::vector<JournalEntry>& entries, EventJournal& journal,
                                  SpoolStore& store, JournalRetirement* later = nullptr);

}  // namespace orvelgate
