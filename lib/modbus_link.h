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
  // coils read as the last bits written until the device has answered them, never older.
  // Reading the coils is what this process last saw of them (see writeCoils).
  uint32_t inputs();
  uint32_t coils();
  // Queues coils 0 to 11 from bits 0 to 11, as this process's word: only the coils that differ
  // from what the process last saw (its last read of the coils, or its own last write) are
  // sent, so that another program's outputs are never undone by it. Before it has seen the
  // coils, or after a write of them failed, it sends those coils as written. Returns the
  // write's sequence number (from 1), or 0 when the device cannot be reached (nothing queued).
  uint64_t writeCoils(uint32_t word);
  // Queues the coils of mask (bits 0 to 11) from bits, and no other: a writer that names the
  // outputs it switches (serve's clients, pulse).
  uint64_t writeCoilBits(uint32_t mask, uint32_t bits);
  // How the write of that sequence stands, waiting until then at most for the device's
  // answer. Writes queued before the device was sent them go out together and share a fate.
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
  // Coils to set: those of mask to their bits, for the writes up to sequence through.
  struct Intent {
    uint32_t mask, bits;
    uint64_t through;
  };

  void use();
  void noteRead();
  void run();
  // Sends the queued writes, then reads the inputs, and the coils when asked, sending any
  // write that came meanwhile before the next read; the reply that ended it when something
  // failed. A busy answer to a read is a reply of its own kind.
  std::optional<Reply> exchange(modbus_t* context, bool readCoils);
  // Sends what was queued until nothing is; the reply that ended it when the device could
  // not be talked to.
  std::optional<Reply> sendWrites(modbus_t* context);
  // One request and its answer, checked against the request.
  Reply ask(modbus_t* context, std::span<const uint8_t> pdu);
  // Waits for the next read, a write, the stop or the idle poll; false when the link stops.
  bool awaitReader(Clock::time_point idleUntil);
  // Sleeps until then, a write (when forWrites) or the stop; false when the link stops.
  bool sleepUntil(Clock::time_point then, bool forWrites = true);
  void markDown(const std::string& why);
  // With mutex_ held: queues the intent; 0 when the device cannot be reached.
  uint64_t queueLocked(uint32_t mask, uint32_t bits);
  // With mutex_ held: the coils as callers read them, the device's overlaid with the writes
  // on their way.
  void showCoilsLocked();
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
  std::optional<Intent> pending_;   // queued, not yet sent
  std::optional<Intent> sending_;   // being sent
  uint32_t deviceCoils_ = 0;        // what the device was last known to hold
  uint32_t seen_ = 0;               // what this process last saw of the coils
  uint32_t unsure_ = kChannelMask;  // coils whose seen_ may be wrong: sent as written
  uint64_t writesQueued_ = 0;   // the sequence of the last word queued
  uint64_t writesSettled_ = 0;  // the words up to this one were answered or dropped
  std::deque<Failed> failed_;   // the latest writes that did not land
  std::string fault_;
  uint16_t transaction_ = 0;  // used by the thread only
  bool coilsInDoubt_ = false;  // by the thread only: a write failed, read what the device holds
  std::optional<Clock::time_point> busySince_;  // by the thread only: busy answers since then

  std::atomic<bool> settled_{false};     // no call waits for the first answer any more
  std::atomic<bool> wantReader_{false};  // the thread waits for the next read
  std::atomic<bool> up_{false};
  std::atomic<uint32_t> inputs_{0}, coils_{0};
  std::atomic<int64_t> lastRead_{0};      // steady clock, ns
  std::atomic<int64_t> readInterval_{0};  // between the last two reads, ns
};

}  // namespace quennet
