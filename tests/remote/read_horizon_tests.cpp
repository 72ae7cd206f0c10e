// The horizon of a remote device's round: fed the time rounds need, as the loop measures it,
// round by round. A round that needs more than the horizon lands after its read, which then
// sees a value a whole period old.
#include <gtest/gtest.h>

#include <random>

#include "read_horizon.h"

using namespace std::chrono_literals;
using quennet::ReadHorizon;
using Duration = ReadHorizon::Duration;

namespace {

// Rounds with needs from needOf(round); returns the share of rounds that needed more than the
// horizon they were timed with, and the mean horizon.
template <typename NeedOf>
std::pair<double, Duration> play(ReadHorizon& horizon, int rounds, NeedOf needOf) {
  int late = 0;
  Duration sum{};
  for (int round = 0; round < rounds; ++round) {
    const Duration need = needOf(round);
    late += need > horizon.value();
    sum += horizon.value();
    horizon.learn(need);
  }
  return {static_cast<double>(late) / rounds, sum / rounds};
}

}  // namespace

TEST(ReadHorizon, SettlesAMarginAboveSteadyRoundsAndCatchesUpWithLongerOnes) {
  ReadHorizon horizon;
  play(horizon, 2000, [](int) { return Duration(400us); });
  EXPECT_EQ(horizon.value(), ReadHorizon::kShortest) << "never shorter than that";

  play(horizon, 2000, [](int) { return Duration(3ms); });
  EXPECT_GE(horizon.value(), 3ms + ReadHorizon::kMargin - 50us);
  EXPECT_LE(horizon.value(), 3ms + ReadHorizon::kMargin);

  // Rounds that from now on take 9 ms: caught up within seven of them.
  play(horizon, 7, [](int) { return Duration(9ms); });
  EXPECT_GE(horizon.value(), 9ms);
  play(horizon, 20, [](int) { return Duration(9ms); });
  EXPECT_EQ(horizon.value(), 9ms + ReadHorizon::kMargin);

  play(horizon, 100, [](int) { return Duration(40ms); });
  EXPECT_EQ(horizon.value(), ReadHorizon::kLongest) << "a round that long misses its read anyway";
}

TEST(ReadHorizon, OneStallLengthensItByAMillisecondAtMostAndNotForLong) {
  ReadHorizon horizon;
  play(horizon, 2000, [](int) { return Duration(2ms); });
  const Duration steady = horizon.value();
  horizon.learn(14ms);
  EXPECT_LE(horizon.value(), steady + ReadHorizon::kRise);
  play(horizon, 700, [](int) { return Duration(2ms); });
  EXPECT_LE(horizon.value(), steady + 100us);
}

// Many devices asked at once: each round's answer comes anywhere in a burst of 0.5 to 5 ms,
// and now and then the machine stalls every round by 5 to 10 ms more. A horizon fitted to the
// last round alone lands after the read in about one round of 20; this one in fewer than one
// in 200 (the stalls themselves, mostly), at about the longest burst round plus the margin,
// not at what the stalls needed.
TEST(ReadHorizon, RoundsOfABurstRarelyLandAfterTheirRead) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> burst(500, 5000), stall(5000, 10000), chance(0, 1);
  ReadHorizon horizon;
  const auto [late, mean] = play(horizon, 20000, [&](int) {
    double us = burst(random);
    if (chance(random) < 0.003) us += stall(random);
    return Duration(std::chrono::microseconds(static_cast<long>(us)));
  });
  EXPECT_LT(late, 0.005);
  EXPECT_LT(mean, 5ms + ReadHorizon::kMargin + 500us);
}
