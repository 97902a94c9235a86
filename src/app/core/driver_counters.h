#pragma once
// What the driver has done since it started, counted where it happens, on whichever
// thread that is: packets by kind and result, acknowledgements written and how long
// each waited from the frame's request to the line, events delivered per server link
// and how long each took from the station to its server, and connections made per link. Plain relaxed atomics: counting costs the counting thread
// nothing, and the metrics endpoint reads a copy from its own thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "station/packet_handler_host.h"

namespace orvelgate {

enum class ServerLink { T8, T7 };
inline constexpr std::size_t kServerLinks = 2;

// Upper bounds of the acknowledgement latency buckets, in ns: 0.1 ms to 4 s, the
// station's acknowledgement window.
inline constexpr std::array<int64_t, 15> kAckLatencyBoundsNs = {
    100'000,     250'000,     500'000,       1'000'000,     2'500'000,
    5'000'000,   10'000'000,  25'000'000,    50'000'000,    100'000'000,
    250'000'000, 500'000'000, 1'000'000'000, 2'000'000'000, 4'000'000'000};

// Upper bounds of the delivery time buckets, in ms: from the station's acknowledgement
// to the server, 0.1 s to 5 min. The limits of the alarm transmission-time classes
// (EN 50136-1, tens of seconds to a few minutes) each fall on a bound, so a site can
// read the share of events within its class straight off a bucket.
inline constexpr std::array<int64_t, 15> kDeliveryBoundsMs = {
    100,    250,    500,     1'000,   2'000,   5'000,   10'000, 20'000,
    30'000, 60'000, 90'000, 120'000, 180'000, 240'000, 300'000};

// A copy of the counters at one moment.
struct CounterReadings {
  std::array<std::array<uint64_t, kFrameResults>, kFrameKinds> frames{};  // [kind][result]
  std::array<uint64_t, kServerLinks> delivered{};
  std::array<uint64_t, kServerLinks> connections{};
  // Acknowledgements per latency bucket (not cumulative); the last one is above 4 s.
  std::array<uint64_t, kAckLatencyBoundsNs.size() + 1> ackLatency{};
  uint64_t ackLatencySumNs = 0;
  // Deliveries per link and time bucket (not cumulative); the last one is above 5 min.
  std::array<std::array<uint64_t, kDeliveryBoundsMs.size() + 1>, kServerLinks> delivery{};
  std::array<uint64_t, kServerLinks> deliverySumMs{};

  uint64_t Frames(FrameKind kind, FrameResult result) const {
    return frames[static_cast<std::size_t>(kind)][static_cast<std::size_t>(result)];
  }
  uint64_t Acknowledgements() const;
  uint64_t Deliveries(ServerLink link) const;
};

class DriverCounters {
 public:
  void CountFrame(FrameKind kind, FrameResult result);
  // An acknowledgement was written, `waited` after its frame asked for it.
  void CountAcknowledgement(std::chrono::nanoseconds waited);
  // T8: the server's EventAck; T7: an event report the socket took.
  void CountDelivered(ServerLink link);
  void CountConnection(ServerLink link);
  // An event reached the server of `link`, `took` after the station was acknowledged.
  void CountDelivery(ServerLink link, std::chrono::milliseconds took);

  CounterReadings Read() const;

 private:
  using Counter = std::atomic<uint64_t>;
  std::array<std::array<Counter, kFrameResults>, kFrameKinds> frames_{};
  std::array<Counter, kServerLinks> delivered_{};
  std::array<Counter, kServerLinks> connections_{};
  std::array<Counter, kAckLatencyBoundsNs.size() + 1> ackLatency_{};
  Counter ackLatencySumNs_{0};
  std::array<std::array<Counter, kDeliveryBoundsMs.size() + 1>, kServerLinks> delivery_{};
  std::array<Counter, kServerLinks> deliverySumMs_{};
};

}  // namespace orvelgate
