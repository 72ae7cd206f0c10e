// One Modbus TCP digital I/O device. No caller waits on the network: one loop of the
// library's (link_loop.h) talks to every device of the process on non-blocking sockets,
// keeps each device's newest inputs and coils, and sends the writes.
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
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "card.h"
#include "read_horizon.h"
#include "table.h"

namespace quennet {

class LinkLoop;

class ModbusLink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ModbusLink(ModbusDevice device);
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;
  // Waits until the loop has let go of the device: one pass of the loop, which never waits
  // on the network.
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
  // Reading the coils is what this process last saw of them (see writeCoils), and asks the
  // loop to read them from the device; nobody reading them costs no request.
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
  friend class LinkLoop;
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
  struct Address {
    sockaddr_storage address;
    socklen_t length;
  };
  enum class Phase {
    kAway,        // no connection; the timer says when to try again
    kResolving,   // the host name is being looked up
    kConnecting,  // a connection attempt is under way
    kReady,       // connected, no request in flight
    kAsking,      // connected, a request in flight
  };
  // Where a connected link is in its round: writes first, then the inputs, then the coils
  // when someone reads them, then a wait for the next reader.
  enum class Stage { kRound, kInputs, kCoils, kDone, kAwaitReader, kSleep };
  enum class Asked { kInputs, kCoils, kWrite };

  void use();
  void noteRead();
  void markDown(const std::string& why);
  // With mutex_ held: queues the intent; 0 when the device cannot be reached.
  uint64_t queueLocked(uint32_t mask, uint32_t bits);
  // With mutex_ held: the coils as callers read them, the device's overlaid with the writes
  // on their way.
  void showCoilsLocked();
  // With mutex_ held: the words up to through are settled as state.
  void settleLocked(uint64_t through, Delivery::State state, const std::string& why);

  // The loop's side: called on the loop's thread only, and each returns once the link waits
  // for the network or its timer again.
  void attended();  // a caller asked for the loop's attention
  void ready(uint32_t events);
  void timerFired();
  void resolved(std::vector<Address> addresses, const std::string& why);
  void detach();
  void connect();
  void connectNext();
  void connected();
  void proceed();
  void startWrite();
  void askRun();
  void ask(std::span<const uint8_t> pdu, Asked asked);
  void answered(Reply& reply);
  void wrote(Reply& reply);
  void finishWrite(Delivery::State state, const std::string& why);
  void finishRound();
  void learnRound();
  Clock::time_point lastReadAt() const {  // the reader's latest read
    return Clock::time_point(std::chrono::nanoseconds(lastRead_.load(std::memory_order_relaxed)));
  }
  void fail(Reply& reply);
  void away(const std::string& why);
  void closeSocket();

  const ModbusDevice device_;
  const std::string shownHost_;  // escaped for messages
  const uint64_t id_;            // for the loop, which outlives the link
  std::once_flag started_;
  Clock::time_point startedAt_;
  LinkLoop* loop_ = nullptr;  // set once started

  std::mutex mutex_;
  std::condition_variable answered_;  // callers waiting for the first answer, a write's fate, the detach
  bool stop_ = false;
  bool detached_ = false;
  bool readCame_ = false;  // a reader came while the loop waited for one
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

  std::atomic<bool> attention_{false};   // queued for the loop's attention
  std::atomic<bool> settled_{false};     // no call waits for the first answer any more
  std::atomic<bool> wantReader_{false};  // the loop waits for the next read
  std::atomic<bool> coilsWanted_{false};  // someone read the coils since they were last read
  std::atomic<bool> up_{false};
  std::atomic<uint32_t> inputs_{0}, coils_{0};
  std::atomic<int64_t> lastRead_{0};      // steady clock, ns
  std::atomic<int64_t> readInterval_{0};  // between reads, smoothed, ns

  // The loop's own.
  bool attached_ = false;
  Phase phase_ = Phase::kAway;
  Stage stage_ = Stage::kRound;
  int fd_ = -1;
  std::optional<Clock::time_point> timerAt_;
  uint64_t lookup_ = 0;  // the host name lookup whose answer is awaited
  std::vector<Address> addresses_;
  std::size_t nextAddress_ = 0;
  int connectError_ = 0;
  std::vector<uint8_t> received_;
  std::vector<uint8_t> request_;  // the PDU in flight
  Asked asked_ = Asked::kInputs;
  uint16_t transaction_ = 0;
  Clock::time_point round_, roundDone_, coilsRead_;
  Clock::time_point inputsAt_;  // when this round's inputs came
  ReadHorizon horizon_;  // how long before a steady reader's read its round starts
  std::optional<Clock::time_point> readFor_;  // the read this round was timed to land before
  Clock::time_point startFor_;                // when it was timed to start
  bool readingCoils_ = false;  // this round reads the coils
  bool writing_ = false;       // an intent is being sent
  bool writeBusyWait_ = false;  // its run was answered busy: asked again on the timer
  Intent intent_{};
  std::vector<std::pair<int, int>> runs_;  // its coils, as runs (first, count)
  std::size_t run_ = 0;
  uint32_t taken_ = 0;
  Clock::time_point runSent_;
  int misses_ = 0;            // attempts in a row that failed
  bool coilsInDoubt_ = false;  // a write failed: read what the device holds
  std::optional<Clock::time_point> busySince_;  // busy answers since then
  std::optional<Stage> busyRead_;  // the read answered busy, asked again when the retry is due
};

}  // namespace quennet
