// Many Modbus TCP devices served from one thread of the test, each on a port of its own on
// 127.0.0.1 and behaving as told: prompt, late, refusing writes, silent, or busy every Nth
// answer. Any number of connections per port, for any unit (answered as that unit).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class ManyDevices {
 public:
  enum class Behaviour { kPrompt, kLate, kRefusing, kSilent, kBusy };
  struct Device {
    Behaviour behaviour = Behaviour::kPrompt;
    std::chrono::milliseconds delay{0};  // kLate: every answer leaves this late
    int busyEvery = 4;                   // kBusy: every Nth request answers exception 6
    uint32_t inputs = 0;
  };

  explicit ManyDevices(const std::vector<Device>& devices);
  ManyDevices(const ManyDevices&) = delete;
  ManyDevices& operator=(const ManyDevices&) = delete;
  ~ManyDevices();

  std::size_t size() const { return devices_.size(); }
  uint16_t port(std::size_t k) const { return devices_[k]->port; }
  void setInputs(std::size_t k, uint32_t word) { devices_[k]->inputs = word; }
  uint32_t coils(std::size_t k) const { return devices_[k]->coils; }
  // Requests that came in with that function code (1 reads coils, 2 inputs, 5 and 15 write).
  int requests(std::size_t k, int functionCode) const { return devices_[k]->requests[functionCode & 15]; }

 private:
  struct State {
    Device device;
    int listener = -1;
    uint16_t port = 0;
    std::atomic<uint32_t> inputs{0}, coils{0};
    std::atomic<int> requests[16]{};
    int count = 0;  // requests, for busy-every
  };
  void serve();

  std::vector<std::unique_ptr<State>> devices_;
  int epoll_ = -1, stop_ = -1;
  std::thread thread_;
};
