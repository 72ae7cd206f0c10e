// What the library's reader and the floor of many remote cards both measure, alike.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace many_remote {

constexpr long kPeriodNs = 15'000'000;

inline long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

inline double nowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU of every thread of the process.
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline long threads() {
  long count = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) count = std::stol(line.substr(8));
  return count;
}

// Requests the farm has answered so far.
inline long farmRequests(const char* countFile) {
  long count = 0;
  std::ifstream(countFile) >> count;
  return count;
}

inline timespec plus(timespec time, long ns) {
  time.tv_nsec += ns;
  while (time.tv_nsec >= 1'000'000'000) {
    time.tv_nsec -= 1'000'000'000;
    ++time.tv_sec;
  }
  return time;
}

// The age of a change seen now: the farm sets the inputs to its clock in ms modulo 4096.
inline long ageMs(uint32_t word) { return (nowMs() - static_cast<long>(word)) & 0xFFF; }

inline double p99(std::vector<long> samples) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  return static_cast<double>(samples[samples.size() * 99 / 100]);
}

// startup_ms cpu_ms_per_s threads requests_per_s p99_ms
inline void report(double startupMs, double cpu, double wall, long requests, const std::vector<long>& ages) {
  std::printf("%.0f %.1f %ld %.0f %.0f\n", startupMs, cpu * 1e3 / wall, threads(),
              static_cast<double>(requests) / wall, p99(ages));
}

}  // namespace many_remote
