/*
 * Runs every fake Modbus TCP device on one epoll thread. The constructor gives each device a
 * loopback listener on a port the kernel picks and registers it, then starts serve. Serve accepts
 * connections, cuts requests out of the byte stream by their MBAP length field, and answers each
 * one as the device's behaviour says. Late answers wait in a queue ordered by due time. The
 * destructor wakes the eventfd so the thread ends before the descriptors close; inputs, coils and
 * request counts are atomics because test threads read them while serve writes them.
 */
#include "many_devices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <queue>
#include <stdexcept>

using Clock = std::chrono::steady_clock;

namespace {
// Serve tests for this tag before the listener test, because its high half is also nonzero;
// connection tags are bare descriptors and never reach it.
constexpr uint64_t kStop = ~uint64_t{0};
}

ManyDevices::ManyDevices(const std::vector<Device>& devices) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (epoll_ < 0 || stop_ < 0) throw std::runtime_error("no epoll");
  epoll_event event{EPOLLIN, {.u64 = kStop}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event);
  for (const Device& device : devices) {
    auto state = std::make_unique<State>();
    state->device = device;
    state->inputs = device.inputs;
    state->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port stays 0, so bind takes a free port, and getsockname then reads back the port it
    // got.
    if (state->listener < 0 || bind(state->listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(state->listener, SOMAXCONN) != 0 ||
        getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    state->port = ntohs(address.sin_port);
    // Listeners carry their index + 1 in the high half; connections their descriptor.
    event = {EPOLLIN, {.u64 = uint64_t{devices_.size() + 1} << 32}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, state->listener, &event);
    devices_.push_back(std::move(state));
  }
  // The thread starts only after devices_ is complete, because serve indexes it without a lock.
  thread_ = std::thread([this] { serve(); });
}

ManyDevices::~ManyDevices() {
  const uint64_t one = 1;
  // Joining a thread that was never told to stop would hang, and destroying a joinable std::thread
  // would terminate, so a failed wake-up detaches instead.
  if (write(stop_, &one, sizeof one) == sizeof one) thread_.join();
  else thread_.detach();
  for (const auto& device : devices_) close(device->listener);
  close(stop_);
  close(epoll_);
}

void ManyDevices::serve() {
  struct Connection {
    State* device;
    std::vector<uint8_t> received;
  };
  struct Late {
    Clock::time_point due;
    int fd;
    uint64_t generation;
    std::vector<uint8_t> answer;
    bool operator>(const Late& other) const { return due > other.due; }
  };
  std::map<int, Connection> connections;
  // Each accept raises the count for its descriptor, and entries outlive their connections, so a
  // reused descriptor always gets a new number.
  std::map<int, uint64_t> generations;  // so that a late answer never reaches a reused descriptor
  std::priority_queue<Late, std::vector<Late>, std::greater<>> late;
  epoll_event events[64];
  for (;;) {
    // Rounding up keeps the wait from ending just before the earliest late answer is due and
    // spinning; an overdue answer gives 0, and an empty queue blocks.
    int timeout = -1;
    if (!late.empty())
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(late.top().due - Clock::now()).count()));
    const int count = epoll_wait(epoll_, events, 64, timeout);
    for (int k = 0; k < count; ++k) {
      const uint64_t data = events[k].data.u64;
      if (data == kStop) {
        // Late answers still queued are dropped with their connections.
        for (const auto& [fd, connection] : connections) close(fd);
        return;
      }
      if (data >> 32) {
        State& device = *devices_[(data >> 32) - 1];
        const int fd = accept4(device.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections[fd] = {&device, {}};
        ++generations[fd];
        epoll_event event{EPOLLIN, {.u64 = static_cast<uint64_t>(fd)}};
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        continue;
      }
      const int fd = static_cast<int>(data);
      Connection& connection = connections[fd];
      uint8_t buffer[1024];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      // A result of 0 means the peer closed; a negative one is an error. Closing also takes the
      // descriptor out of epoll.
      if (got <= 0) {
        close(fd);
        connections.erase(fd);
        continue;
      }
      connection.received.insert(connection.received.end(), buffer, buffer + got);
      State& device = *connection.device;
      // Eight bytes are the 7-byte MBAP header plus the function code. A read request whose length
      // field is 6 spans 12 bytes; any remainder stays for the next read.
      while (connection.received.size() >= 8) {
        const std::size_t length = 6u + (connection.received[4] << 8 | connection.received[5]);
        if (connection.received.size() < length) break;
        std::vector<uint8_t> request(connection.received.begin(), connection.received.begin() + length);
        connection.received.erase(connection.received.begin(), connection.received.begin() + length);
        const uint8_t function = request[7];
        // Every request is counted, silent devices' requests included.
        ++device.requests[function & 15];
        ++device.count;
        if (device.device.behaviour == Behaviour::kSilent) continue;
        std::vector<uint8_t> pdu;
        const auto refuse = [&](uint8_t code) { pdu = {static_cast<uint8_t>(function | 0x80), code}; };
        const unsigned first = request[8] << 8 | request[9];
        // Busy comes before the function: with busyEvery 4, requests 4, 8, 12 and so on get
        // exception 6.
        if (device.device.behaviour == Behaviour::kBusy && device.count % device.device.busyEvery == 0) {
          refuse(6);
        } else if (function == 1 || function == 2) {
          const uint32_t word = function == 1 ? device.coils.load() : device.inputs.load();
          pdu = {function, 2, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8 & 0x0F)};
        } else if (function == 5 || function == 15) {
          if (device.device.behaviour == Behaviour::kRefusing) {
            refuse(4);
          } else {
            uint32_t coils = device.coils;
            if (function == 5) {
              // The high byte of the value decides: FF00 switches the coil on, 0000 off.
              coils = (coils & ~(1u << first)) | (request[10] ? 1u << first : 0);
            } else {
              const unsigned quantity = request[10] << 8 | request[11];
              // Byte 12 is the byte count, so data starts at 13. For first 4, quantity 3 and data
              // 0b101, the mask is 0x70 and coils 4 and 6 are set.
              const uint32_t bits = request[13] | (quantity > 8 ? request[14] << 8 : 0);
              const uint32_t mask = ((1u << quantity) - 1) << first;
              coils = (coils & ~mask) | ((bits << first) & mask);
            }
            device.coils = coils & 0xFFF;
            // The reply echoes the function, address and value or quantity.
            pdu.assign(request.begin() + 7, request.begin() + 12);
          }
        } else {
          refuse(1);
        }
        // The transaction, protocol and unit bytes are copied, so the answer carries the unit that
        // was asked.
        std::vector<uint8_t> answer(request.begin(), request.begin() + 7);
        answer[4] = 0;
        answer[5] = static_cast<uint8_t>(pdu.size() + 1);
        answer.insert(answer.end(), pdu.begin(), pdu.end());
        // A failed send stops framing for this read; the unread requests wait in received.
        if (device.device.behaviour == Behaviour::kLate)
          late.push({Clock::now() + device.device.delay, fd, generations[fd], std::move(answer)});
        else if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
          break;
      }
    }
    // An answer whose connection closed, or whose descriptor now belongs to a newer connection, is
    // discarded unsent.
    while (!late.empty() && late.top().due <= Clock::now()) {
      const Late& answer = late.top();
      if (connections.count(answer.fd) && generations[answer.fd] == answer.generation)
        send(answer.fd, answer.answer.data(), answer.answer.size(), MSG_NOSIGNAL);
      late.pop();
    }
  }
}
