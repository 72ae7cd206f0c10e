// Load for a Modbus TCP server on 127.0.0.1: CLIENTS libmodbus clients at once, each asking
// "read 12 discrete inputs" of UNIT (default 1) and waiting for the answer before asking
// again, for SECONDS after a short warm-up. Prints: requests per second, p50, p99 and longest
// latency in microseconds, and the number of failed requests.
//   bench_modbus_load PORT CLIENTS SECONDS [UNIT]
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bench_modbus_load PORT CLIENTS SECONDS [UNIT]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), clients = std::atoi(argv[2]), unit = argc == 5 ? std::atoi(argv[4]) : 1;
  const auto measured = std::chrono::duration<double>(std::atof(argv[3]));
  using Clock = std::chrono::steady_clock;
  const auto warmUp = std::chrono::milliseconds(500);

  std::atomic<bool> failedToConnect{false};
  std::vector<std::vector<float>> latencies(clients);  // microseconds, measured part only
  std::vector<long> failures(clients);
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
  const Clock::time_point from = start + warmUp;
  const Clock::time_point until = from + std::chrono::duration_cast<Clock::duration>(measured);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, unit);
      modbus_set_response_timeout(ctx, 5, 0);
      if (modbus_connect(ctx) != 0) {
        failedToConnect = true;
        modbus_free(ctx);
        return;
      }
      latencies[c].reserve(1 << 20);
      std::this_thread::sleep_until(start);
      uint8_t bits[12];
      for (;;) {
        const Clock::time_point sent = Clock::now();
        if (sent >= until) break;
        const bool ok = modbus_read_input_bits(ctx, 0, 12, bits) == 12 && bits[0] == 1 && bits[1] == 0;
        const Clock::time_point answered = Clock::now();
        if (sent < from) continue;
        if (!ok) ++failures[c];
        latencies[c].push_back(std::chrono::duration<float, std::micro>(answered - sent).count());
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (auto& thread : threads) thread.join();
  if (failedToConnect) {
    std::fprintf(stderr, "bench_modbus_load: cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  std::vector<float> all;
  long failed = 0;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    failed += failures[c];
  }
  if (all.empty()) return 1;
  std::sort(all.begin(), all.end());
  const double answers = static_cast<double>(all.size());
  auto percentile = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * answers))]; };
  std::printf("%.0f %.1f %.1f %.1f %ld\n", answers / measured.count(), percentile(0.50), percentile(0.99),
              static_cast<double>(all.back()), failed);
  return failed ? 1 : 0;
}
