// One Modbus TCP digital I/O device, talked to from a thread of its own so that no caller
// waits on the network: the thread keeps the newest inputs and coils, and sends the writes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "table.h"

typedef struct _modbus modbus_t;

namespace quennet {

class ModbusLink {
 public:
  static constexpr int kChannels = 12;

  explicit ModbusLink(ModbusDevice device);
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;
  // Waits for the request or the connection attempt in flight: at most about a second, or
  // as long as the system takes to give up on a host name.
  ~ModbusLink();

  // Every call below marks the device in use. The first one starts the thread, and any call
  // waits until the device first answered or could not be reached, at most 250 ms after the
  // start; after that no call waits on the network.

  // Why the device cannot be used now; empty when it answers.
  std::string fault();
  // Inputs 0 to 11 / coils 0 to 11 as bits 0 to 11, as last read; 0 while unreachable.
  uint32_t inputs();
  uint32_t coils();
  // Queues coils 0 to 11 from bits 0 to 11; false (and nothing queued) while unreachable.
  // Queued words go out in order; one not yet sent is replaced by the next, so the device
  // always ends with the last word written.
  bool writeCoils(uint32_t word);

  using Clock = std::chrono::steady_clock;

  // Waits until every word written so far went out or was dropped with the device, at most
  // until then.
  void flush(Clock::time_point then);

 private:
  void use();
  void run();
  // Sends the queued write, then reads the inputs, and the coils when asked or not yet read;
  // says why that failed, if it did.
  std::string exchange(modbus_t* context, bool readCoils);
  // Sleeps until then or until the link stops, or, when interruptible, until a write is
  // queued or a quiet card is called again; false when the link stops.
  bool sleepUntil(Clock::time_point then, bool interruptible);
  void markDown(const std::string& why);

  const ModbusDevice device_;
  std::once_flag started_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable wake_;      // the thread: a write was queued, or stop
  std::condition_variable answered_;  // callers waiting for the first answer, or a flush
  bool stop_ = false;
  bool poke_ = false;  // a quiet card was called again
  bool firstAttemptDone_ = false;
  std::optional<uint32_t> pendingWrite_;
  uint64_t writesQueued_ = 0;  // a coil read that overlapped a write does not count
  uint64_t writesDone_ = 0;    // writesQueued_ when the last word went out or was dropped
  std::string fault_;

  std::atomic<bool> settled_{false};  // no call waits for the first answer any more
  std::atomic<bool> up_{false};
  std::atomic<uint32_t> inputs_{0}, coils_{0};
  std::atomic<int64_t> lastUse_{0};  // coarse monotonic nanoseconds
  Clock::time_point startedAt_;
};

}  // namespace quennet
