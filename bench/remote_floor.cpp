// The floor for many remote cards: a single-threaded poller of the benchmark's own, as small
// as such a program gets. One libmodbus context per device on a non-blocking socket of its
// own (connected here, so no wait in select()), requests built and sent by libmodbus, one
// epoll loop for the answers, every answering device's discrete inputs read every 15 ms on an
// absolute clock, one request per device at a time. Measures as bench_many_reader does, the
// age of a change taken when its answer comes.
//   bench_remote_floor PORTFILE CARDS SILENT SECONDS COUNTFILE
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "many_remote.h"

using namespace many_remote;

namespace {

struct Device {
  modbus_t* context = nullptr;
  int fd = -1;
  bool connected = false, asking = false, answered = false;
  std::vector<uint8_t> received;
  uint32_t last = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_remote_floor PORTFILE CARDS SILENT SECONDS COUNTFILE\n");
    return 2;
  }
  const int cards = std::atoi(argv[2]), silent = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const char* countFile = argv[5];
  std::vector<int> ports;
  std::ifstream portFile(argv[1]);
  for (int port; static_cast<int>(ports.size()) < cards && portFile >> port;) ports.push_back(port);
  if (static_cast<int>(ports.size()) < cards) return 2;

  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  const double start = nowSeconds();
  std::vector<Device> devices(static_cast<std::size_t>(cards));
  for (int k = 0; k < cards; ++k) {
    Device& device = devices[static_cast<std::size_t>(k)];
    device.context = modbus_new_tcp("127.0.0.1", ports[static_cast<std::size_t>(k)]);
    modbus_set_slave(device.context, 1);
    device.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(device.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(ports[static_cast<std::size_t>(k)]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(device.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      std::perror("bench_remote_floor: connect");
      return 1;
    }
    modbus_set_socket(device.context, device.fd);
    epoll_event event{EPOLLOUT, {.u64 = static_cast<uint64_t>(k)}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, device.fd, &event);
  }
  const uint8_t request[] = {1, MODBUS_FC_READ_DISCRETE_INPUTS, 0, 0, 0, 12};
  auto ask = [&](Device& device) {
    if (modbus_send_raw_request(device.context, request, sizeof request) > 0) device.asking = true;
  };

  const int answering = cards - silent;
  int answeredOnce = 0;
  double startupMs = -1, measureFrom = 0, measureTo = 0, cpu0 = 0;
  long requests0 = 0;
  bool measuring = false;
  std::vector<long> ages;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  epoll_event events[256];
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waitNs = (next.tv_sec - now.tv_sec) * 1'000'000'000L + (next.tv_nsec - now.tv_nsec);
    const int count = epoll_wait(epoll, events, 256, waitNs <= 0 ? 0 : static_cast<int>((waitNs + 999'999) / 1'000'000));
    for (int e = 0; e < count; ++e) {
      Device& device = devices[events[e].data.u64];
      if (!device.connected) {
        device.connected = true;
        epoll_event event{EPOLLIN, {.u64 = events[e].data.u64}};
        epoll_ctl(epoll, EPOLL_CTL_MOD, device.fd, &event);
        ask(device);
        continue;
      }
      uint8_t buffer[512];
      const ssize_t got = recv(device.fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        std::fprintf(stderr, "bench_remote_floor: a device closed its connection\n");
        return 1;
      }
      device.received.insert(device.received.end(), buffer, buffer + got);
      if (device.received.size() < 6) continue;
      const std::size_t length = 6u + (device.received[4] << 8 | device.received[5]);
      if (device.received.size() < length) continue;
      const uint32_t word = length >= 11 ? (device.received[9] | device.received[10] << 8) & 0xFFFu : 0;
      device.received.erase(device.received.begin(), device.received.begin() + static_cast<long>(length));
      device.asking = false;
      if (!device.answered && ++answeredOnce == answering) startupMs = (nowSeconds() - start) * 1e3;
      device.answered = true;
      if (word != device.last && measuring) ages.push_back(ageMs(word));
      device.last = word;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
      for (Device& device : devices)
        if (device.connected && !device.asking) ask(device);
      next = plus(next, kPeriodNs);
      const double t = nowSeconds();
      if (startupMs >= 0 && !measuring && measureFrom == 0) measureFrom = t + 1.0;  // a second to warm up
      if (!measuring && measureFrom > 0 && t >= measureFrom) {
        measuring = true;
        cpu0 = cpuSeconds();
        requests0 = farmRequests(countFile);
        measureTo = t + seconds;
      }
      if (measuring && t >= measureTo) break;
      if (startupMs < 0 && t - start > 10) {
        std::fprintf(stderr, "bench_remote_floor: the devices did not all answer\n");
        return 1;
      }
    }
  }
  const long requests1 = farmRequests(countFile);
  report(startupMs, cpuSeconds() - cpu0, nowSeconds() - (measureTo - seconds), requests1 - requests0, ages);
  for (Device& device : devices) modbus_free(device.context);  // which leaves the socket open
  return 0;
}
