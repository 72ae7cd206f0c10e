// A program that reads cards as the Switchbox does and nothing else: input register (offset 4)
// of cards 0 to CARDS-1, every 15 ms on an absolute clock. After a second of warm-up, in which
// the library settles on the reader's pace, it prints "measuring" and reads for SECONDS more;
// then it prints its CPU time in ms per second of wall time (all threads, from getrusage),
// its threads, and the reads it made per second. Fails when a card is missing or unreachable,
// so that a figure never comes from a card that reads 0.
//   bench_reader CARDS SECONDS
#include <Quennet.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

namespace {

constexpr long kPeriodNs = 15'000'000;
constexpr double kWarmUpSeconds = 1.0;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool reachable(int32_t card) {
  uint32_t id = 0, size = 64;
  char name[64];
  return QueryCardInfo(card, &id, nullptr, &size, name) != 0;
}

timespec plus(timespec time, long ns) {
  time.tv_nsec += ns;
  while (time.tv_nsec >= 1'000'000'000) {
    time.tv_nsec -= 1'000'000'000;
    ++time.tv_sec;
  }
  return time;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_reader CARDS SECONDS\n");
    return 2;
  }
  const int32_t cards = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  if (cards < 1 || seconds <= 0) {
    std::fprintf(stderr, "bench_reader: CARDS and SECONDS must be positive\n");
    return 2;
  }
  if (GetNumCards() < cards) {
    std::fprintf(stderr, "bench_reader: %d cards, not %d\n", GetNumCards(), cards);
    return 1;
  }
  for (int32_t card = 0; card < cards; ++card)
    if (!reachable(card)) {
      std::fprintf(stderr, "bench_reader: card %d cannot be reached\n", card);
      return 1;
    }

  // Keeps the values read alive, so that no read is left out.
  volatile uint32_t seen = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  auto readFor = [&](double duration) {
    const auto ticks = static_cast<long>(duration * 1e9 / static_cast<double>(kPeriodNs));
    for (long tick = 0; tick < ticks; ++tick) {
      for (int32_t card = 0; card < cards; ++card) seen = seen ^ RelInPortL(card, 4);
      next = plus(next, kPeriodNs);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
      }
    }
    return ticks;
  };

  readFor(kWarmUpSeconds);
  std::printf("measuring\n");
  std::fflush(stdout);
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  const long ticks = readFor(seconds);
  const double cpu1 = cpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator());

  for (int32_t card = 0; card < cards; ++card)
    if (!reachable(card)) {
      std::fprintf(stderr, "bench_reader: card %d went away while measured\n", card);
      return 1;
    }
  std::printf("%.3f %ld %.1f\n", (cpu1 - cpu0) * 1e3 / wall, static_cast<long>(threads),
              static_cast<double>(ticks) * cards / wall);
  return 0;
}
