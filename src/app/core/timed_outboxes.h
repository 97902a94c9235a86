#pragma once
// The two links as the event router sees them: each passes everything on to the link
// and books, in DeliveryTimes, the events the router hands on live (T8 event messages
// by their number, T7 event reports by where they end), so their delivery is timed.
// The spool re-send uses the links themselves: its files are timed from the files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "app/core/delivery_times.h"
#include "events/link_outboxes.h"

namespace orvelgate {

class TimedT8Outbox final : public T8Outbox {
 public:
  // `link` and `times` must outlive it.
  TimedT8Outbox(T8Outbox& link, DeliveryTimes& times) : link_(link), times_(times) {}

  bool LinkUp() const override { return link_.LinkUp(); }
  bool QueueMessage(int32_t type, std::span<const uint8_t> payload) override {
    return QueueNumbered(type, payload).has_value();
  }
  std::optional<uint64_t> QueueNumbered(int32_t type, std::span<const uint8_t> payload) override;
  std::size_t QueuedCount() const override { return link_.QueuedCount(); }

 private:
  T8Outbox& link_;
  DeliveryTimes& times_;
};

class TimedT7Outbox final : public T7Outbox {
 public:
  // `link` and `times` must outlive it.
  TimedT7Outbox(T7Outbox& link, DeliveryTimes& times) : link_(link), times_(times) {}

  bool Connected() const override { return link_.Connected(); }
  void SendRecord(std::span<const uint8_t> record) override { link_.SendRecord(record); }
  bool SendWhole(std::span<const uint8_t> record) override { return link_.SendWhole(record); }
  bool ReadyForRecord() const override { return link_.ReadyForRecord(); }
  std::optional<SendMark> SendTracked(std::span<const uint8_t> record) override;
  // Settles the report's time once the socket took it or its connection ended.
  SendProgress ProgressOf(const SendMark& mark) const override;

 private:
  T7Outbox& link_;
  DeliveryTimes& times_;
};

}  // namespace orvelgate
