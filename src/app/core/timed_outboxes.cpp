#include "app/core/timed_outboxes.h"

#include "common/wire_constants.h"

namespace orvelgate {
namespace {

//   T7 record: offset 0, 2 bytes: FF FF; offset 2, 1 byte: record type
bool IsEventReport(std::span<const uint8_t> record) {
  return record.size() > 2 && record[2] == kT7EventReportType;
}

}  // namespace

std::optional<uint64_t> TimedT8Outbox::QueueNumbered(int32_t type, std::span<const uint8_t> payload) {
  // Booked before the worker can read its EventAck: Answered waits for the booking.
  const auto booking = times_.Booking();
  const std::optional<uint64_t> sequence = link_.QueueNumbered(type, payload);
  if (sequence && *sequence != kUnnumbered && type == kT8EventMessageType) {
    times_.QueuedLocked(*sequence);
  }
  return sequence;
}

std::optional<T7Outbox::SendMark> TimedT7Outbox::SendTracked(std::span<const uint8_t> record) {
  const std::optional<SendMark> mark = link_.SendTracked(record);
  if (mark && IsEventReport(record)) times_.Sent(*mark);
  return mark;
}

T7Outbox::SendProgress TimedT7Outbox::ProgressOf(const SendMark& mark) const {
  const SendProgress progress = link_.ProgressOf(mark);
  times_.Settled(mark, progress);
  return progress;
}

}  // namespace orvelgate
