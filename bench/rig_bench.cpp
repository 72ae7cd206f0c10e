// quennet monitor, pulse and record on a simulated card, against this process as the other
// side of the card: it drives the inputs with a square wave, or watches the outputs.
//   bench_rig QUENNET monitor            edges sent and caught of 10 s at 100 Hz, CPU, time error
//   bench_rig QUENNET pulse N            N pulses of 5 ms every 10 ms: width error, drift
//   bench_rig QUENNET record SECONDS     bytes per edge and resident memory over time at 100 Hz
// Prints "name value" lines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simcard.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Nanoseconds on a CPU, every thread of the process.
double cpuNs(pid_t pid) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

long rssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
}

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A square wave on input 0: an edge every half period, placed from the start.
std::vector<double> squareWave(const SimCard& card, int edges, std::chrono::microseconds half) {
  std::vector<double> times;
  const auto start = Clock::now();
  for (int k = 1; k <= edges; ++k) {
    std::this_thread::sleep_until(start + half * k);
    times.push_back(wallNow());
    card.setInputs(static_cast<uint32_t>(k & 1));
  }
  return times;
}

// "2026-01-02T03:04:05.678901+01:00" as seconds since the epoch.
double epochOf(const std::string& iso) {
  tm fields{};
  int micros = 0, hours = 0, minutes = 0;
  char sign = '+';
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%6d%c%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &micros, &sign, &hours, &minutes) != 10)
    return NAN;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const int offset = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return static_cast<double>(timegm(&fields) - offset) + micros / 1e6;
}

int monitor(const std::string& quennet, const std::string& folder) {
  SimCard card;
  const std::string out = folder + "/edges.json";
  const pid_t pid = spawn({quennet, "monitor", "0", "--format", "json", "--lines", "in0"}, out);
  std::this_thread::sleep_for(500ms);
  const double cpu0 = cpuNs(pid);
  const auto t0 = Clock::now();
  const std::vector<double> sent = squareWave(card, 2000, 5ms);
  std::this_thread::sleep_for(100ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuNs(pid) - cpu0;
  stop(pid);
  std::vector<double> caught;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto from = line.find("\"time\":\"") + 8;
    caught.push_back(epochOf(line.substr(from, line.find('"', from) - from)));
  }
  std::printf("monitor_edges_sent %zu\nmonitor_edges_caught %zu\nmonitor_cpu_ms_per_s %.2f\n", sent.size(),
              caught.size(), cpu / 1e6 / seconds);
  // Each edge caught against the last write before it: a missed pair of edges shifts no other.
  std::vector<double> lateness;
  for (const double time : caught) {
    const auto after = std::upper_bound(sent.begin(), sent.end(), time);
    if (after != sent.begin()) lateness.push_back((time - *(after - 1)) * 1e3);
  }
  std::printf("monitor_lateness_ms_p50 %.3f\nmonitor_lateness_ms_p99 %.3f\nmonitor_lateness_ms_max %.3f\n",
              percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1));
  return 0;
}

int pulse(const std::string& quennet, const std::string& folder, int count) {
  SimCard card;
  std::atomic<bool> watching{true};
  std::vector<std::pair<Clock::time_point, bool>> edges;
  edges.reserve(static_cast<std::size_t>(count) * 2 + 8);
  // An independent poller: reads the output register every 20 us or so and times each change.
  // It sleeps between reads rather than spins, so that on two cores it leaves pulse one.
  std::thread poller([&] {
    std::atomic_ref output(card.record().registers[quennet::kOutputOffset / 4]);
    bool level = false;
    const timespec pause{0, 20000};
    while (watching.load(std::memory_order_relaxed)) {
      const bool now = output.load() & (1u << 5);
      if (now != level) edges.emplace_back(Clock::now(), level = now);
      nanosleep(&pause, nullptr);
    }
  });
  std::this_thread::sleep_for(200ms);
  const pid_t pid = spawn({quennet, "pulse", "0", "5", "5ms", "--count", std::to_string(count), "--period", "10ms"},
                          folder + "/pulse.out");
  waitpid(pid, nullptr, 0);
  watching = false;
  poller.join();
  std::vector<double> errors;
  std::vector<Clock::time_point> rises;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i)
    if (edges[i].second && !edges[i + 1].second) {
      rises.push_back(edges[i].first);
      errors.push_back(std::abs(std::chrono::duration<double, std::micro>(edges[i + 1].first - edges[i].first).count() - 5000));
    }
  // Drift: where the last rises fall on the grid of the first, period by period. A pulse the
  // poller missed leaves a gap of whole periods, which the grid absorbs.
  auto phase = [&](std::size_t i) {
    const double since = std::chrono::duration<double, std::micro>(rises[i] - rises.front()).count();
    return since - std::round(since / 10000.0) * 10000.0;
  };
  std::vector<double> lastPhases;
  for (std::size_t i = rises.size() > 20 ? rises.size() - 20 : 0; i < rises.size(); ++i) lastPhases.push_back(phase(i));
  const double drift = percentile(lastPhases, 0.5);
  std::printf("pulse_pulses_seen %zu\npulse_width_error_us_p50 %.1f\npulse_width_error_us_p99 %.1f\n"
              "pulse_width_error_us_max %.1f\npulse_drift_us %.1f\n",
              errors.size(), percentile(errors, 0.5), percentile(errors, 0.99), percentile(errors, 1), drift);
  return 0;
}

int record(const std::string& quennet, const std::string& folder, int seconds) {
  SimCard card;
  const std::string vcd = folder + "/rec.vcd", csv = folder + "/rec.csv";
  const pid_t vcdPid = spawn({quennet, "record", "0", "-o", vcd}, "/dev/null");
  const pid_t csvPid = spawn({quennet, "record", "0", "-o", csv}, "/dev/null");
  std::this_thread::sleep_for(500ms);
  const auto vcdStart = std::filesystem::file_size(vcd), csvStart = std::filesystem::file_size(csv);
  std::printf("record_rss_kib_vcd_csv_at_s 0 %ld %ld\n", rssKib(vcdPid), rssKib(csvPid));
  std::fflush(stdout);
  const int steps = 6;
  int edges = 0;
  for (int step = 1; step <= steps; ++step) {
    const int now = 200 * seconds / steps;
    squareWave(card, now, 5ms);
    edges += now;
    std::printf("record_rss_kib_vcd_csv_at_s %d %ld %ld\n", seconds * step / steps, rssKib(vcdPid), rssKib(csvPid));
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(100ms);
  kill(vcdPid, SIGINT);
  kill(csvPid, SIGINT);
  waitpid(vcdPid, nullptr, 0);
  waitpid(csvPid, nullptr, 0);
  std::printf("record_edges %d\nrecord_vcd_bytes_per_edge %.1f\nrecord_csv_bytes_per_edge %.1f\n", edges,
              static_cast<double>(std::filesystem::file_size(vcd) - vcdStart) / edges,
              static_cast<double>(std::filesystem::file_size(csv) - csvStart) / edges);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_rig QUENNET monitor | pulse N | record SECONDS\n");
    return 2;
  }
  char folder[] = "/tmp/quennet-rig-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string quennet = argv[1], what = argv[2];
  const int number = argc > 3 ? std::stoi(argv[3]) : 0;
  const int status = what == "monitor" ? monitor(quennet, folder)
                     : what == "pulse" ? pulse(quennet, folder, number > 0 ? number : 1000)
                     : what == "record" ? record(quennet, folder, number > 0 ? number : 600)
                                        : 2;
  std::filesystem::remove_all(folder);
  return status;
}
