// A program over the four calls that reads the inputs (offset 4) of CARDS remote cards every
// 15 ms on an absolute clock, the last SILENT of them silent devices of bench_device_farm.
// It times the start-up (the first call to every answering card usable), reads a second to
// warm up, then measures for SECONDS: CPU, threads, the farm's requests per second, and the
// p99 of the age of each input change when first read. Prints the figures of many_remote.h.
//   bench_many_reader CARDS SILENT SECONDS COUNTFILE
#include <Quennet.h>

#include <cstdlib>

#include "many_remote.h"

using namespace many_remote;

namespace {

bool reachable(int32_t card) {
  uint32_t id = 0, size = 64;
  char name[64];
  return QueryCardInfo(card, &id, nullptr, &size, name) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_many_reader CARDS SILENT SECONDS COUNTFILE\n");
    return 2;
  }
  const int32_t cards = std::atoi(argv[1]), silent = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const char* countFile = argv[4];
  const int32_t answering = cards - silent;

  const double start = nowSeconds();
  if (GetNumCards() < cards) {
    std::fprintf(stderr, "bench_many_reader: %d cards, not %d\n", GetNumCards(), cards);
    return 1;
  }
  for (int32_t card = 0; card < answering; ++card)
    while (!reachable(card)) {
      if (nowSeconds() - start > 10) {
        std::fprintf(stderr, "bench_many_reader: card %d cannot be reached\n", card);
        return 1;
      }
      timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
  const double startupMs = (nowSeconds() - start) * 1e3;

  std::vector<uint32_t> last(static_cast<std::size_t>(answering));
  std::vector<long> ages;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  auto readFor = [&](double duration, bool keep) {
    const auto ticks = static_cast<long>(duration * 1e9 / static_cast<double>(kPeriodNs));
    for (long tick = 0; tick < ticks; ++tick) {
      for (int32_t card = 0; card < answering; ++card) {
        const uint32_t word = RelInPortL(card, 4);
        if (word != last[static_cast<std::size_t>(card)] && keep) ages.push_back(ageMs(word));
        last[static_cast<std::size_t>(card)] = word;
      }
      next = plus(next, kPeriodNs);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
      }
    }
  };
  readFor(1.0, false);
  const double wall0 = nowSeconds(), cpu0 = cpuSeconds();
  const long requests0 = farmRequests(countFile);
  readFor(seconds, true);
  const long requests1 = farmRequests(countFile);
  const double cpu1 = cpuSeconds(), wall = nowSeconds() - wall0;
  for (int32_t card = 0; card < answering; ++card)
    if (!reachable(card)) {
      std::fprintf(stderr, "bench_many_reader: card %d went away while measured\n", card);
      return 1;
    }
  report(startupMs, cpu1 - cpu0, wall, requests1 - requests0, ages);
  return 0;
}
