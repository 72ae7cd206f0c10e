// Many Modbus TCP devices from one process for the benchmark of many remote cards: N devices,
// the last SILENT of them silent, each on a port of its own on 127.0.0.1 (the tests' fixture,
// served from one thread). Each answering device's inputs change every 100 ms, staggered, to
// the monotonic clock in ms modulo 4096, so a reader learns how old a change is when it sees
// it. Prints the ports, one a line, then "ready"; keeps the count of requests answered so far
// in COUNTFILE (rewritten every 5 ms); runs until killed.
//   bench_device_farm N SILENT COUNTFILE
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "many_devices.h"

namespace {

long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_device_farm N SILENT COUNTFILE\n");
    return 2;
  }
  const int count = std::atoi(argv[1]), silent = std::atoi(argv[2]);
  const std::string countFile = argv[3];
  if (count < 1 || silent < 0 || silent > count) return 2;
  std::vector<ManyDevices::Device> wanted(static_cast<std::size_t>(count));
  for (int k = count - silent; k < count; ++k) wanted[static_cast<std::size_t>(k)].behaviour = ManyDevices::Behaviour::kSilent;
  ManyDevices devices(wanted);
  for (std::size_t k = 0; k < devices.size(); ++k) std::printf("%u\n", devices.port(k));
  std::printf("ready\n");
  std::fflush(stdout);

  const std::string partial = countFile + ".new";
  long lastChange = -1;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long now = nowMs();
    // Device k changes when the time in its 100 ms turn passes k * 100 / N.
    for (long ms = lastChange < 0 ? now : lastChange + 1; ms <= now; ++ms)
      for (int k = 0; k < count - silent; ++k)
        if (k * 100L / (count - silent) == ms % 100)
          devices.setInputs(static_cast<std::size_t>(k), static_cast<uint32_t>(ms & 0xFFF));
    lastChange = now;
    long requests = 0;
    for (std::size_t k = 0; k < devices.size(); ++k) requests += devices.requests(k, 1) + devices.requests(k, 2);
    if (FILE* file = std::fopen(partial.c_str(), "w")) {
      std::fprintf(file, "%ld\n", requests);
      std::fclose(file);
      std::rename(partial.c_str(), countFile.c_str());
    }
  }
}
