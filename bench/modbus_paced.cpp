// Many quiet connections to a Modbus TCP server on 127.0.0.1, as a lab's pollers make them:
// CLIENTS connections take turns asking "read 12 discrete inputs" of UNIT, RATE requests a
// second in all, evenly spaced, each connection waiting for its answer before its next turn.
// Measured for SECONDS after a warm-up. One thread and one epoll loop with hand-made frames,
// so the load itself costs little beside the server on a small machine; with PID, the
// server's CPU time over the measured part is read through its CPU clock.
// Prints: requests per second, p50, p99 and longest latency in microseconds, [the server's
// CPU microseconds per request,] and the number of failed requests.
//   bench_modbus_paced PORT CLIENTS RATE SECONDS [UNIT [PID]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  uint16_t transaction = 0;
  bool asking = false;  // a request is out
  int owed = 0;         // turns that came while the answer was still out
  Clock::time_point sent;
  std::array<uint8_t, 64> answer{};
  size_t have = 0;
};

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: bench_modbus_paced PORT CLIENTS RATE SECONDS [UNIT [PID]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), clients = std::atoi(argv[2]);
  const double rate = std::atof(argv[3]), measured = std::atof(argv[4]);
  const int unit = argc > 5 ? std::atoi(argv[5]) : 1;
  const pid_t server = argc > 6 ? static_cast<pid_t>(std::atol(argv[6])) : 0;
  if (port <= 0 || clients <= 0 || rate <= 0 || measured <= 0) {
    std::fprintf(stderr, "bench_modbus_paced: PORT, CLIENTS, RATE and SECONDS are positive numbers\n");
    return 2;
  }
  clockid_t serverClock{};
  if (server && clock_getcpuclockid(server, &serverClock) != 0) {
    std::fprintf(stderr, "bench_modbus_paced: cannot read the CPU time of process %d\n", static_cast<int>(server));
    return 1;
  }

  const int poller = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Connection> connections(static_cast<size_t>(clients));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t c = 0; c < connections.size(); ++c) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "bench_modbus_paced: cannot connect to 127.0.0.1:%d\n", port);
      return 1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connections[c].fd = fd;
    epoll_event event{EPOLLIN, {.u64 = c}};
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  }
  // A server that refuses a connection closes it: that shows as a failed request below.

  const int ticks = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / rate));
  itimerspec every{};
  every.it_interval = {static_cast<time_t>(interval.count() / 1000000000), static_cast<long>(interval.count() % 1000000000)};
  every.it_value = every.it_interval;
  timerfd_settime(ticks, 0, &every, nullptr);
  epoll_event tickEvent{EPOLLIN, {.u64 = connections.size()}};
  epoll_ctl(poller, EPOLL_CTL_ADD, ticks, &tickEvent);

  const Clock::time_point start = Clock::now();
  const Clock::time_point from = start + std::chrono::milliseconds(500);
  const Clock::time_point until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(measured));
  std::vector<float> latencies;  // microseconds, measured part only
  latencies.reserve(static_cast<size_t>(rate * measured * 1.2) + 16);
  long failed = 0;
  bool counting = false;
  double serverFrom = 0, serverUntil = 0;

  auto ask = [&](Connection& connection) {
    const uint16_t id = ++connection.transaction;
    const uint8_t request[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 6,
                                 static_cast<uint8_t>(unit), 0x02, 0, 0, 0, 12};
    connection.sent = Clock::now();
    connection.asking = true;
    connection.have = 0;
    if (send(connection.fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
      connection.asking = false;
      if (counting) ++failed;
    }
  };
  auto answered = [&](Connection& connection, bool ok) {
    const Clock::time_point now = Clock::now();
    connection.asking = false;
    if (counting) {
      latencies.push_back(std::chrono::duration<float, std::micro>(now - connection.sent).count());
      if (!ok) ++failed;
    }
    if (connection.owed > 0) {
      --connection.owed;
      ask(connection);
    }
  };

  size_t turn = 0;
  std::array<epoll_event, 64> events{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!counting && now >= from) {
      counting = true;
      if (server) serverFrom = cpuSeconds(serverClock);
    }
    if (now >= until) {
      if (server) serverUntil = cpuSeconds(serverClock);
      break;
    }
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < ready; ++e) {
      const size_t which = events[static_cast<size_t>(e)].data.u64;
      if (which == connections.size()) {
        uint64_t expired = 0;
        if (read(ticks, &expired, sizeof expired) != sizeof expired) continue;
        for (; expired > 0; --expired) {
          Connection& connection = connections[turn++ % connections.size()];
          if (connection.fd < 0) continue;
          if (connection.asking) ++connection.owed;
          else ask(connection);
        }
        continue;
      }
      Connection& connection = connections[which];
      const ssize_t n = recv(connection.fd, connection.answer.data() + connection.have,
                             connection.answer.size() - connection.have, 0);
      if (n <= 0) {
        close(connection.fd);
        connection.fd = -1;
        if (connection.asking && counting) ++failed;
        continue;
      }
      connection.have += static_cast<size_t>(n);
      if (connection.have < 6) continue;
      const size_t length = 6 + (connection.answer[4] << 8 | connection.answer[5]);
      if (connection.have < length) continue;
      // Inputs 0x5A5: the bench's card.
      const auto& a = connection.answer;
      const uint16_t id = static_cast<uint16_t>(a[0] << 8 | a[1]);
      answered(connection, length == 11 && id == connection.transaction && a[7] == 0x02 && a[8] == 2 &&
                               a[9] == 0xA5 && a[10] == 0x05);
    }
  }
  for (const Connection& connection : connections)
    if (connection.fd < 0) ++failed;
  if (latencies.empty()) return 1;
  std::sort(latencies.begin(), latencies.end());
  const double answers = static_cast<double>(latencies.size());
  auto percentile = [&](double p) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * answers))];
  };
  std::printf("%.0f %.1f %.1f %.1f", answers / measured, static_cast<double>(percentile(0.50)),
              static_cast<double>(percentile(0.99)), static_cast<double>(latencies.back()));
  if (server) std::printf(" %.2f", (serverUntil - serverFrom) * 1e6 / answers);
  std::printf(" %ld\n", failed);
  return failed ? 1 : 0;
}
