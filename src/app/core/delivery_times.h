#pragma once
// How long each event took from the station to its server, for the delivery time
// histogram. The time starts when the event is handed to the links, right after the
// station's acknowledgement was written (an ASCII frame, which gets none, once it is
// journaled), and ends with the server's EventAck of the event's own message (T8) or
// once the T7 socket has taken the whole event report.
//
// Live events are timed on the Clock's tick: a T8 message by its sequence number, a T7
// report by where it ends in its connection's byte stream. An event that goes to a spool
// file instead is timed again from that file: the file keeps no time of its own in its
// bytes, so its modification time (when it was written, which for an event spooled at
// once is a few milliseconds after the acknowledgement) is the start, compared with the
// Clock's local time. That leaves out the time before the file was written for an event
// that was in flight on a connection that ended unanswered, and, after a crash, the time
// before the restart for an event recovered from the event journal: those are counted
// from when their file was written.
//
// Any thread: the router's calls come from the UI thread, the EventAcks from the T8
// worker's. The T8 outbox books a message before its queueing returns (Booking), so an
// EventAck read at once still finds it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "app/core/driver_counters.h"
#include "common/clock.h"
#include "events/link_outboxes.h"

namespace orvelgate {

class DeliveryTimes {
 public:
  // More T8 messages or T7 reports than the links can have in flight; beyond it the
  // oldest are forgotten (their deliveries then go uncounted).
  static constexpr std::size_t kMaxTimed = 12000;

  // `clock` and `counters` must outlive it.
  DeliveryTimes(const Clock& clock, DriverCounters& counters) : clock_(clock), counters_(counters) {}

  // Held while a message is queued and booked: an EventAck on another thread waits.
  std::unique_lock<std::mutex> Booking() { return std::unique_lock(mutex_); }

  // T8. The message numbered `sequence` carries an event handed on now; the caller holds
  // Booking().
  void QueuedLocked(uint64_t sequence);
  // The server's EventAck of that message: counted and forgotten. Nothing for a message
  // not booked here (a spool file's, a notice).
  void Answered(uint64_t sequence);
  // Kept in a spool file, dropped or let go: forgotten, not counted.
  void Forget(uint64_t sequence);
  // The message went out again under a new number.
  void Renumbered(uint64_t oldSequence, uint64_t newSequence);

  // T7. An event report handed on now, ending at `mark`.
  void Sent(const T7Outbox::SendMark& mark);
  // Its socket took all of it: counted; or its connection ended first: forgotten.
  void Settled(const T7Outbox::SendMark& mark, T7Outbox::SendProgress progress);

  // A spool file written at `writtenNs` (ns since 1970) reached the server of `link`.
  void FromSpool(ServerLink link, int64_t writtenNs);

  std::size_t Timed() const;

 private:
  using T7Key = std::pair<uint64_t, uint64_t>;  // connection, end
  template <typename Key>
  void Book(std::map<Key, uint32_t>& times, const Key& key);

  const Clock& clock_;
  DriverCounters& counters_;
  mutable std::mutex mutex_;
  std::map<uint64_t, uint32_t> t8_;  // sequence -> tick when handed on
  std::map<T7Key, uint32_t> t7_;     // end of the report -> tick when handed on
};

// The time between a spool file's writing (ns since 1970) and `now` (local time), never
// below zero (a clock set back, the end of summer time).
std::chrono::milliseconds SinceWritten(int64_t writtenNs, DayCount now);

}  // namespace orvelgate
