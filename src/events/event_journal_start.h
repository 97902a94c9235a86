#pragma once
// The event journal at start-up, before the serial port opens: opened (a broken tail is
// dropped with a journal line), every entry an earlier run left unretired written to a
// spool file oldest first (or, when the spool refuses it, held for its link), temporary
// spool files of an interrupted write removed, and one line saying how many were
// recovered.

#include <functional>
#include <memory>
#include <string>

#include "common/diagnostics.h"
#include "events/event_journal.h"
#include "events/journaled_event.h"
#include "events/spool_store.h"

namespace orvelgate {

// The event journal's name, in the folder the program runs in.
inline constexpr const char* kEventJournalName = "orvelgate.journal";

// An event the spool refused at start-up, with its live entry: the caller holds it
// until its link or a spool file takes it.
using HoldRefused = std::function<void(const JournaledEvent& event, uint64_t journalId)>;

// Null when the file cannot be opened; `openFailures` tells that once, then as
// repeated failures are told, and when it opens again. A damaged journal kept aside is
// told with what was recovered from it. Without `hold`, refused events wait in the
// journal for the next start. `later` retires the entries of files written where names
// are not durable, once they are delivered (see SpoolJournalEntries).
std::unique_ptr<EventJournal> OpenEventJournal(const std::string& path, SpoolStore& spool,
                                               RepeatedFailure& openFailures,
                                               const HoldRefused& hold = {},
                                               JournalRetirement* later = nullptr);

}  // namespace orvelgate
