#include "app/core/delivery_times.h"

#include <cmath>
#include <ctime>

namespace orvelgate {

template <typename Key>
void DeliveryTimes::Book(std::map<Key, uint32_t>& times, const Key& key) {
  times[key] = clock_.TickMs();
  if (times.size() > kMaxTimed) times.erase(times.begin());
}

void DeliveryTimes::QueuedLocked(uint64_t sequence) { Book(t8_, sequence); }

void DeliveryTimes::Answered(uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto found = t8_.find(sequence);
  if (found == t8_.end()) return;
  counters_.CountDelivery(ServerLink::T8,
                          std::chrono::milliseconds(ElapsedMs(clock_.TickMs(), found->second)));
  t8_.erase(found);
}

void DeliveryTimes::Forget(uint64_t sequence) {
  std::lock_guard lock(mutex_);
  t8_.erase(sequence);
}

void DeliveryTimes::Renumbered(uint64_t oldSequence, uint64_t newSequence) {
  std::lock_guard lock(mutex_);
  const auto found = t8_.find(oldSequence);
  if (found == t8_.end()) return;
  const uint32_t handedOn = found->second;
  t8_.erase(found);
  t8_[newSequence] = handedOn;
}

void DeliveryTimes::Sent(const T7Outbox::SendMark& mark) {
  std::lock_guard lock(mutex_);
  Book(t7_, T7Key{mark.connection, mark.end});
}

void DeliveryTimes::Settled(const T7Outbox::SendMark& mark, T7Outbox::SendProgress progress) {
  if (progress == T7Outbox::SendProgress::Waiting) return;
  std::lock_guard lock(mutex_);
  const auto found = t7_.find(T7Key{mark.connection, mark.end});
  if (found == t7_.end()) return;
  if (progress == T7Outbox::SendProgress::InSocket) {
    counters_.CountDelivery(ServerLink::T7,
                            std::chrono::milliseconds(ElapsedMs(clock_.TickMs(), found->second)));
  }
  t7_.erase(found);
}

void DeliveryTimes::FromSpool(ServerLink link, int64_t writtenNs) {
  counters_.CountDelivery(link, SinceWritten(writtenNs, clock_.LocalNow()));
}

std::size_t DeliveryTimes::Timed() const {
  std::lock_guard lock(mutex_);
  return t8_.size() + t7_.size();
}

std::chrono::milliseconds SinceWritten(int64_t writtenNs, DayCount now) {
  const std::time_t seconds = static_cast<std::time_t>(writtenNs / 1'000'000'000);
  std::tm local{};
  if (writtenNs < 0 || !localtime_r(&seconds, &local)) return std::chrono::milliseconds(0);
  const int ms = static_cast<int>(writtenNs % 1'000'000'000 / 1'000'000);
  const double elapsedMs = std::round((now - DateTimeFromTm(local, ms)) * 86400000.0);
  return std::chrono::milliseconds(elapsedMs > 0 ? static_cast<int64_t>(elapsedMs) : 0);
}

}  // namespace orvelgate
