// The delivery time of an event, from its handing on (the station acknowledged) to its
// server, as the router's timed outboxes book it and the links end it.
#include "app/core/delivery_times.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "app/core/timed_outboxes.h"
#include "common/wire_constants.h"
#include "support/fake_clock.h"
#include "t7link/t7_records.h"

namespace orvelgate {
namespace {

using Progress = T7Outbox::SendProgress;

// A T8 link that numbers every message from 1 and may run something while it queues
// (as the worker may read the EventAck before QueueNumbered returns).
class NumberingT8 final : public T8Outbox {
 public:
  bool LinkUp() const override { return true; }
  bool QueueMessage(int32_t type, std::span<const uint8_t> payload) override {
    return QueueNumbered(type, payload).has_value();
  }
  std::optional<uint64_t> QueueNumbered(int32_t, std::span<const uint8_t>) override {
    if (refuse) return std::nullopt;
    const uint64_t sequence = next++;
    if (whileQueueing) whileQueueing(sequence);
    return sequence;
  }
  uint64_t next = 1;
  bool refuse = false;
  std::function<void(uint64_t)> whileQueueing;
};

// A T7 link whose records end 555 bytes apart and whose progress the test sets.
class MarkingT7 final : public T7Outbox {
 public:
  bool Connected() const override { return true; }
  void SendRecord(std::span<const uint8_t>) override {}
  std::optional<SendMark> SendTracked(std::span<const uint8_t>) override {
    end += kT7RecordSize;
    return SendMark{connection, end};
  }
  Progress ProgressOf(const SendMark&) const override { return progress; }
  uint64_t connection = 1;
  uint64_t end = 0;
  Progress progress = Progress::InSocket;
};

class DeliveryTimesTest : public ::testing::Test {
 protected:
  // The delivery counted for `link`, as bucket index -> count; empty buckets left out.
  std::map<std::size_t, uint64_t> Buckets(ServerLink link) const {
    std::map<std::size_t, uint64_t> filled;
    const CounterReadings r = counters_.Read();
    const auto& buckets = r.delivery[static_cast<std::size_t>(link)];
    for (std::size_t b = 0; b < buckets.size(); ++b)
      if (buckets[b] > 0) filled[b] = buckets[b];
    return filled;
  }
  std::optional<uint64_t> QueueEvent() {
    const std::vector<uint8_t> record(18, 0x11);
    return t8_.QueueNumbered(kT8EventMessageType, record);
  }

  FakeClock clock_{45000.5, 4'294'960'000u};  // the tick wraps within the first seconds
  DriverCounters counters_;
  DeliveryTimes times_{clock_, counters_};
  NumberingT8 t8Link_;
  TimedT8Outbox t8_{t8Link_, times_};
  MarkingT7 t7Link_;
  TimedT7Outbox t7_{t7Link_, times_};
};

TEST_F(DeliveryTimesTest, AnEventMessageIsTimedFromItsQueueingToItsOwnEventAck) {
  const auto first = QueueEvent();
  clock_.Advance(400);
  const auto second = QueueEvent();
  ASSERT_TRUE(first && second);
  clock_.Advance(1'300);  // the first has waited 1.7 s, the second 1.3 s
  times_.Answered(*second);
  times_.Answered(*first);
  EXPECT_EQ(Buckets(ServerLink::T8), (std::map<std::size_t, uint64_t>{{4, 2}}));  // le=2
  EXPECT_EQ(counters_.Read().deliverySumMs[0], 3'000u);
  times_.Answered(*first);  // a second EventAck for it is not a second delivery
  EXPECT_EQ(counters_.Read().Deliveries(ServerLink::T8), 2u);
  EXPECT_EQ(times_.Timed(), 0u);
}

TEST_F(DeliveryTimesTest, WhatTheRouterDidNotSendAsAnEventIsNotTimed) {
  const std::vector<uint8_t> payload = {1, 2, 3};
  const auto notice = t8_.QueueNumbered(0x03000001, payload);  // not an event message
  t8Link_.refuse = true;
  EXPECT_FALSE(QueueEvent());
  ASSERT_TRUE(notice);
  times_.Answered(*notice);
  times_.Answered(t8Link_.next);  // a number the router never had (a spool file's message)
  EXPECT_EQ(times_.Timed(), 0u);
  EXPECT_EQ(counters_.Read().Deliveries(ServerLink::T8), 0u);
}

TEST_F(DeliveryTimesTest, AnEventKeptElsewhereIsForgottenAndARequeuedOneKeepsItsStart) {
  const auto spooled = QueueEvent();
  const auto requeued = QueueEvent();
  ASSERT_TRUE(spooled && requeued);
  clock_.Advance(6'000);
  times_.Forget(*spooled);  // in a spool file now: timed from the file
  times_.Renumbered(*requeued, 77);
  clock_.Advance(6'000);
  times_.Answered(*spooled);
  times_.Answered(*requeued);  // its old number no longer counts
  EXPECT_EQ(counters_.Read().Deliveries(ServerLink::T8), 0u);
  times_.Answered(77);
  EXPECT_EQ(Buckets(ServerLink::T8), (std::map<std::size_t, uint64_t>{{7, 1}}));  // 12 s: le=20
}

TEST_F(DeliveryTimesTest, AnEventAckReadWhileItsMessageIsBeingQueuedWaitsForTheBooking) {
  std::thread worker;
  t8Link_.whileQueueing = [&](uint64_t sequence) {
    // The worker writes the message and reads its EventAck at once, on its own thread.
    worker = std::thread([this, sequence] { times_.Answered(sequence); });
    std::this_thread::yield();
  };
  ASSERT_TRUE(QueueEvent());
  worker.join();
  EXPECT_EQ(counters_.Read().Deliveries(ServerLink::T8), 1u);
  EXPECT_EQ(times_.Timed(), 0u);
}

TEST_F(DeliveryTimesTest, BookingsAreBoundedOldestFirst) {
  for (std::size_t i = 0; i < DeliveryTimes::kMaxTimed + 5; ++i) ASSERT_TRUE(QueueEvent());
  EXPECT_EQ(times_.Timed(), DeliveryTimes::kMaxTimed);
  times_.Answered(1);  // the oldest went
  EXPECT_EQ(counters_.Read().Deliveries(ServerLink::T8), 0u);
  times_.Answered(t8Link_.next - 1);
  EXPECT_EQ(counters_.Read().Deliveries(ServerLink::T8), 1u);
}

TEST_F(DeliveryTimesTest, AnEventReportIsTimedUntilItsSocketTookAllOfIt) {
  const struct {
    const char* name;
    std::vector<Progress> progress;  // what the router finds each time it asks
    uint64_t counted;
  } cases[] = {
      {"taken_at_once", {Progress::InSocket}, 1},
      {"waited_then_taken", {Progress::Waiting, Progress::Waiting, Progress::InSocket}, 1},
      {"connection_ended_first", {Progress::Waiting, Progress::Dropped}, 0},
  };
  for (const auto& c : cases) {
    DriverCounters counters;
    DeliveryTimes times(clock_, counters);
    MarkingT7 link;
    TimedT7Outbox outbox(link, times);
    const T7Record report = BuildEventReport(40123, "01", 1, 45000.5);
    const auto mark = outbox.SendPaddedTracked(report);
    ASSERT_TRUE(mark) << c.name;
    for (const Progress p : c.progress) {
      clock_.Advance(25'000);
      link.progress = p;
      outbox.ProgressOf(*mark);
    }
    outbox.ProgressOf(*mark);  // asked again after it settled: counted once
    const CounterReadings r = counters.Read();
    EXPECT_EQ(r.Deliveries(ServerLink::T7), c.counted) << c.name;
    EXPECT_EQ(r.deliverySumMs[1], c.counted * 25'000 * c.progress.size()) << c.name;
    EXPECT_EQ(times.Timed(), 0u) << c.name;
  }
}

TEST_F(DeliveryTimesTest, AStationNoticeIsNotAnEvent) {
  const auto notice = BuildStationNotice('H');
  ASSERT_TRUE(notice);
  const auto mark = t7_.SendPaddedTracked(*notice);
  ASSERT_TRUE(mark);
  t7_.ProgressOf(*mark);
  EXPECT_EQ(counters_.Read().Deliveries(ServerLink::T7), 0u);
}

TEST(SinceWritten, ComparesTheFileTimeWithTheLocalClock) {
  const std::time_t written = 1'765'540'800;  // 2025-12-12 12:00:00 UTC
  std::tm local{};
  ASSERT_TRUE(localtime_r(&written, &local));
  const DayCount writtenLocal = DateTimeFromTm(local, 250);
  const int64_t writtenNs = int64_t{written} * 1'000'000'000 + 250'000'000;
  const struct {
    DayCount now;
    int64_t ms;
  } cases[] = {
      {writtenLocal, 0},
      {writtenLocal + 2.5 * kOneSecond, 2'500},
      {writtenLocal + 3600 * kOneSecond, 3'600'000},
      {writtenLocal - 10 * kOneSecond, 0},  // a clock set back: no negative time
  };
  for (const auto& c : cases) EXPECT_EQ(SinceWritten(writtenNs, c.now).count(), c.ms) << c.ms;
  EXPECT_EQ(SinceWritten(-1, writtenLocal).count(), 0);
}

TEST(DeliveryFromSpool, CountsTheTimeSinceTheFileWasWritten) {
  const std::time_t written = 1'765'540'800;
  std::tm local{};
  ASSERT_TRUE(localtime_r(&written, &local));
  FakeClock clock(DateTimeFromTm(local, 0) + 95 * kOneSecond);
  DriverCounters counters;
  DeliveryTimes times(clock, counters);
  times.FromSpool(ServerLink::T7, int64_t{written} * 1'000'000'000);
  const CounterReadings r = counters.Read();
  EXPECT_EQ(r.delivery[1][11], 1u);  // 95 s: le=120
  EXPECT_EQ(r.deliverySumMs[1], 95'000u);
  EXPECT_EQ(r.Deliveries(ServerLink::T8), 0u);
}

}  // namespace
}  // namespace orvelgate
