// How long before a steady reader's read a remote device's round should start, so that its
// answer lands just before that read. A round that lands after its read costs that read a
// whole period (the reader sees the value before); a horizon too long costs every read only
// the excess. So the horizon follows a high quantile of what rounds take, plus a margin:
// a round that needed more raises it, by at most kRise a round, and it falls slowly, by
// 1/kFall of its excess a round. The bounded rise keeps one stall of the machine (every
// device of the process late at once) from lengthening every device's horizon for seconds,
// while rounds that keep taking longer are caught up within a few rounds.
#pragma once

#include <algorithm>
#include <chrono>

namespace quennet {

class ReadHorizon {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kMargin = std::chrono::milliseconds(1);
  static constexpr Duration kRise = std::chrono::milliseconds(1);
  static constexpr int kFall = 256;
  static constexpr Duration kShortest = std::chrono::microseconds(1500);
  // A loop that wakes this late misses reads whatever the horizon; the rounds are not asked
  // sooner than the reader reads either way.
  static constexpr Duration kLongest = std::chrono::milliseconds(15);

  Duration value() const { return value_; }

  // After a round timed for a read: how long it would have needed to start before that read
  // (from its planned start to its answer, and how much sooner than foreseen the read came).
  void learn(Duration needed) {
    needed += kMargin;
    if (needed > value_)
      value_ = std::min({needed, value_ + kRise, kLongest});
    else
      value_ = std::max(value_ - (value_ - needed) / kFall, kShortest);
  }

 private:
  Duration value_ = std::chrono::milliseconds(3);
};

}  // namespace quennet
