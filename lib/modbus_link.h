// One Modbus TCP digital I/O device, talked to from a thread of its own so that no caller
// waits on the network: the thread keeps the newest inputs and coils, and sends the writes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "card.h"
#include "table.h"

typedef struct _modbus modbus_t;

namespace quennet {

class ModbusLink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ModbusLink(ModbusDevice device);
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;
  // Waits for the request or the connection attempt in flight: at most about a second, or
  // as long as the system takes to give up on a host name.
  ~ModbusLink();

  // Starts contacting the device, if that has not begun; never waits.
  void start();

  // Every call below starts the link, and waits until the device first answered or could
  // not be reached (at most kFirstContactMost after the start); after that no call waits
  // on the network.

  bool up();
  // Why the device cannot be used now; empty when it answers.
  std::string fault();
  // Inputs 0 to 11 / coils 0 to 11 as bits 0 to 11, as last read; 0 while unreachable. The
  // coils read as the last word written until the device has taken it, never older.
  uint32_t inputs();
  uint32_t coils();
  // Queues coils 0 to 11 from bits 0 to 11 and returns the word's sequence number (from 1),
  // or 0 when the device cannot be reached (nothing queued). Words go out in order; one not
  // yet sent is replaced by the next, so the device ends with the last word written.
  uint64_t writeCoils(uint32_t word);
  // How the write of that sequence stands, waiting until then at most for the device's
  // answer. A word replaced by a later one shares the later one's fate.
  Delivery follow(uint64_t sequence, Clock::time_point then);

  // Waits until every word written so far was answered or dropped, at most until then.
  void flush(Clock::time_point then);

 private:
  struct Reply;
  struct Failed {
    uint64_t from, through;  // sequences
    Delivery::State state;
    std::string why;
  };

  void use();
  void noteRead();
  void run();
  // Sends the queued write, then reads the inputs, and the coils when asked; the reply that
  // ended it when something failed.
  std::optional<Reply> exchange(modbus_t* context, bool readCoils);
  // One request and its answer, checked against the request.
  Reply ask(modbus_t* context, std::span<const uint8_t> pdu);
  // Waits for the next read, a write, the stop or the idle poll; false when the link stops.
  bool awaitReader(Clock::time_point idleUntil);
  // Sleeps until then, a write or the stop; false when the link stops.
  bool sleepUntil(Clock::time_point then);
  void markDown(const std::string& why);
  // With mutex_ held: the words up to through are settled as state.
  void settleLocked(uint64_t through, Delivery::State state, const std::string& why);

  const ModbusDevice device_;
  const std::string shownHost_;  // escaped for messages
  std::once_flag started_;
  std::thread thread_;
  Clock::time_point startedAt_;

  std::mutex mutex_;
  std::condition_variable wake_;      // the thread: a write, a reader, or stop
  std::condition_variable answered_;  // callers waiting for the first answer or a write's fate
  bool stop_ = false;
  bool readCame_ = false;  // a reader came while the thread waited for one
  bool firstAttemptDone_ = false;
  std::optional<uint32_t> pendingWrite_;
  uint64_t writesQueued_ = 0;   // the sequence of the last word queued
  uint64_t writesSettled_ = 0;  // the words up to this one were answered or dropped
  std::deque<Failed> failed_;   // the latest writes that did not land
  std::string fault_;
  uint16_t transaction_ = 0;  // used by the thread only

  std::atomic<bool> settled_{false};     // no call waits for the first answer any more
  std::atomic<bool> wantReader_{false};  // the thread waits for the next read
  std::atomic<bool> up_{false};
  std::atomic<uint32_t> inputs_{0}, coils_{0};
  std::atomic<int64_t> lastRead_{0};      // steady clock, ns
  std::atomic<int64_t> readInterval_{0};  // between the last two reads, ns
};

}  // namespace quennet
