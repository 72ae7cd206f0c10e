#include "modbus_link.h"

#include <modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "clock.h"
#include "result.h"
#include "text.h"

namespace quennet {

using namespace std::chrono_literals;

// Bounds each connection attempt and each answer, as device makers do.
constexpr auto kTimeout = 1s;
// The first call on a device waits for its first full exchange: about a second for one that
// is silent or away, longer only for one that answers slowly, never longer than this.
constexpr auto kFirstContactMost = 2500ms;

namespace {

// The inputs are read no faster than someone reads them, timed to land just before the next
// read: a reader every 15 ms costs one request per read and sees values about 2 ms old. Never
// more often than every 5 ms; once a second with nobody reading, which keeps the connection
// and the fault up to date. The coils, which change only when someone writes them, at most
// every 250 ms.
constexpr auto kFastestPoll = 5ms;
constexpr auto kLeadTime = 2ms;
constexpr auto kPollIdle = 1s;
constexpr auto kCoilsInUse = 250ms;
constexpr int64_t kSameRead = 1'000'000;  // ns

// Retries after a failed attempt: 100 ms, doubling to 500 ms, so that a device that comes
// back is served again within about half a second; a connection attempt costs next to nothing.
constexpr auto kFirstRetry = 100ms;
constexpr auto kLongestRetry = 500ms;

// Writes that did not land, remembered for callers that follow them.
constexpr std::size_t kFailedKept = 64;

// A device that answers busy (or acknowledge: taken, but not done yet) is asked again this
// soon; it counts as down, or its write as refused, only after a second of such answers.
constexpr auto kBusyRetry = 25ms;

constexpr uint8_t kReadCoils = 0x01, kReadInputs = 0x02, kWriteCoil = 0x05, kWriteCoils = 0x0F;
constexpr uint8_t kAcknowledge = 0x05, kBusy = 0x06;
constexpr std::size_t kHeader = 7;  // MBAP: transaction, protocol, length, unit

using Context = std::unique_ptr<modbus_t, decltype(&modbus_free)>;

std::string errorText(int error) { return modbus_strerror(error); }

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Connects. libmodbus reports a host name it cannot resolve as a refused connection, so the
// name is looked up first to say what really went wrong.
Result<void> connectTo(modbus_t* context, const ModbusDevice& device, const std::string& shownHost) {
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(device.host.c_str(), nullptr, &hints, &found); error != 0)
    return Fault{"cannot resolve " + shownHost + ": " + gai_strerror(error)};
  freeaddrinfo(found);
  if (modbus_connect(context) != 0) return Fault{"cannot connect: " + errorText(errno)};
  // libmodbus sets this for IPv4 only; a request waiting for an acknowledgement costs a tick.
  const int on = 1;
  setsockopt(modbus_get_socket(context), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {};
}

std::array<uint8_t, 5> readPdu(uint8_t function, uint16_t first) {
  return {function, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), 0, kChannels};
}

// One coil (0x05), or count coils from first (0x0F), from bits 0 to count - 1.
std::vector<uint8_t> writePdu(uint16_t first, int count, uint32_t bits) {
  const auto high = static_cast<uint8_t>(first >> 8), low = static_cast<uint8_t>(first);
  if (count == 1) return {kWriteCoil, high, low, static_cast<uint8_t>(bits & 1 ? 0xFF : 0), 0};
  std::vector<uint8_t> pdu{kWriteCoils, high, low, 0, static_cast<uint8_t>(count),
                           static_cast<uint8_t>((count + 7) / 8), static_cast<uint8_t>(bits)};
  if (count > 8) pdu.push_back(static_cast<uint8_t>(bits >> 8));
  return pdu;
}

// The coils of mask as runs of neighbours (first coil, count): a write covers the coils its
// writer changed and no other, so that it cannot undo another writer's coil between them.
std::vector<std::pair<int, int>> runsOf(uint32_t mask) {
  std::vector<std::pair<int, int>> runs;
  for (int k = 0; k < kChannels; ++k) {
    if (!(mask >> k & 1)) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == k) ++runs.back().second;
    else runs.emplace_back(k, 1);
  }
  return runs;
}

}  // namespace

struct ModbusLink::Reply {
  enum class Kind {
    kAnswer,     // the answer asked for
    kException,  // the device answered no
    kNoAnswer,   // nothing within the timeout
    kClosed,     // the connection failed or was closed
    kWrong,      // an answer, but not to this request
  };
  Kind kind = Kind::kAnswer;
  uint8_t exception = 0;  // kException: its code
  std::string why;
  std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> adu{};
  int length = 0;

  // Busy or acknowledge: the device is there and asks to be asked again.
  bool busy() const { return kind == Kind::kException && (exception == kBusy || exception == kAcknowledge); }
  // Bits 0 to 11 of a read's answer.
  uint32_t word() const { return (adu[kHeader + 2] | uint32_t{adu[kHeader + 3]} << 8) & kChannelMask; }
};

ModbusLink::ModbusLink(ModbusDevice device)
    : device_(std::move(device)), shownHost_(escapeControls(device_.host)) {}

ModbusLink::~ModbusLink() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  answered_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ModbusLink::start() {
  try {
    std::call_once(started_, [this] {
      startedAt_ = Clock::now();
      // The thread takes no signal meant for the program: one that waits for its signals
      // with sigwait must get them all.
      sigset_t all, previous;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      try {
        thread_ = std::thread(&ModbusLink::run, this);
      } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    });
  } catch (...) {
    // No thread to be had: the device cannot be reached, and the next call tries again.
    markDown("cannot start a thread for the device");
  }
}

void ModbusLink::use() {
  start();
  if (settled_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, startedAt_ + kFirstContactMost, [this] { return firstAttemptDone_ || stop_; });
  settled_.store(true, std::memory_order_release);
}

// Notes when the card was read and how long since the read before (repeats within a
// millisecond, such as two registers read in one tick, count as one read). Cheap unless the
// thread waits for a reader: then it is woken to time its next poll.
void ModbusLink::noteRead() {
  const int64_t now = monotonicNow();
  const int64_t last = lastRead_.load(std::memory_order_relaxed);
  if (now - last >= kSameRead) {
    lastRead_.store(now, std::memory_order_relaxed);
    readInterval_.store(now - last, std::memory_order_relaxed);
  }
  if (!wantReader_.load(std::memory_order_relaxed) || !wantReader_.exchange(false, std::memory_order_acq_rel))
    return;
  {
    std::lock_guard lock(mutex_);
    readCame_ = true;
  }
  wake_.notify_one();
}

bool ModbusLink::up() {
  use();
  return up_.load(std::memory_order_acquire);
}

std::string ModbusLink::fault() {
  use();
  if (up_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  return fault_.empty() ? "no answer yet" : fault_;
}

uint32_t ModbusLink::inputs() {
  use();
  noteRead();
  return up_.load(std::memory_order_acquire) ? inputs_.load(std::memory_order_relaxed) : 0;
}

uint32_t ModbusLink::coils() {
  use();
  noteRead();
  if (!up_.load(std::memory_order_acquire)) return 0;
  // What the caller reads is what it saw: its next write sends what it changed from this.
  std::lock_guard lock(mutex_);
  if (!up_.load(std::memory_order_relaxed)) return 0;
  seen_ = coils_.load(std::memory_order_relaxed);
  unsure_ = 0;
  return seen_;
}

uint64_t ModbusLink::writeCoils(uint32_t word) {
  use();
  word &= kChannelMask;
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    // An unchanged word sends nothing; it is settled with the writes still on their way.
    sequence = queueLocked(((word ^ seen_) | unsure_) & kChannelMask, word);
    if (sequence) {
      seen_ = word;
      unsure_ = 0;
    }
  }
  if (sequence) wake_.notify_one();
  return sequence;
}

uint64_t ModbusLink::writeCoilBits(uint32_t mask, uint32_t bits) {
  use();
  mask &= kChannelMask;
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    sequence = queueLocked(mask, bits);
    if (sequence) seen_ = (seen_ & ~mask) | (bits & mask);
  }
  if (sequence) wake_.notify_one();
  return sequence;
}

uint64_t ModbusLink::queueLocked(uint32_t mask, uint32_t bits) {
  if (!up_.load(std::memory_order_relaxed)) return 0;
  const uint64_t sequence = ++writesQueued_;
  if (!mask && !pending_ && !sending_) {
    settleLocked(sequence, Delivery::State::kTaken, {});
    return sequence;
  }
  // Writes not yet sent go out as one: the later one's bits win, and all share its fate.
  if (!pending_) pending_ = Intent{0, 0, 0};
  Intent& intent = *pending_;
  intent.bits = (intent.bits & ~mask) | (bits & mask);
  intent.mask |= mask;
  intent.through = sequence;
  // The bits are the coils from now on: a caller that reads, changes a bit and writes back
  // before they went out must not undo them.
  showCoilsLocked();
  return sequence;
}

void ModbusLink::showCoilsLocked() {
  uint32_t word = deviceCoils_;
  for (const std::optional<Intent>* intent : {&sending_, &pending_})
    if (*intent) word = (word & ~(*intent)->mask) | ((*intent)->bits & (*intent)->mask);
  coils_.store(word, std::memory_order_relaxed);
}

Delivery ModbusLink::follow(uint64_t sequence, Clock::time_point then) {
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, then, [&] { return writesSettled_ >= sequence || stop_; });
  if (writesSettled_ < sequence) return {Delivery::State::kPending, sequence, {}};
  for (auto failed = failed_.rbegin(); failed != failed_.rend(); ++failed)
    if (sequence >= failed->from && sequence <= failed->through) return {failed->state, sequence, failed->why};
  return {Delivery::State::kTaken, sequence, {}};
}

void ModbusLink::flush(Clock::time_point then) {
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, then, [this] { return writesSettled_ == writesQueued_ || stop_; });
}

void ModbusLink::settleLocked(uint64_t through, Delivery::State state, const std::string& why) {
  if (through <= writesSettled_) return;
  if (state != Delivery::State::kTaken) {
    failed_.push_back({writesSettled_ + 1, through, state, why});
    if (failed_.size() > kFailedKept) failed_.pop_front();
  }
  writesSettled_ = through;
  answered_.notify_all();
}

void ModbusLink::markDown(const std::string& why) {
  std::lock_guard lock(mutex_);
  up_.store(false, std::memory_order_release);
  inputs_.store(0, std::memory_order_relaxed);
  coils_.store(0, std::memory_order_relaxed);
  deviceCoils_ = 0;
  // A word not sent while the device was away is not sent when it comes back: by then it
  // may be stale, and nobody is told when it lands. What the process saw may be stale too.
  pending_.reset();
  sending_.reset();
  unsure_ = kChannelMask;
  settleLocked(writesQueued_, Delivery::State::kNoAnswer, "the device cannot be reached: " + why);
  fault_ = why;
  firstAttemptDone_ = true;
  answered_.notify_all();
}

ModbusLink::Reply ModbusLink::ask(modbus_t* context, std::span<const uint8_t> pdu) {
  using Kind = Reply::Kind;
  Reply reply;
  std::array<uint8_t, kHeader + MODBUS_MAX_PDU_LENGTH> request{};
  const uint16_t id = ++transaction_;
  const std::size_t length = 1 + pdu.size();  // the unit and the PDU
  request[0] = static_cast<uint8_t>(id >> 8);
  request[1] = static_cast<uint8_t>(id);
  request[4] = static_cast<uint8_t>(length >> 8);
  request[5] = static_cast<uint8_t>(length);
  request[6] = static_cast<uint8_t>(device_.unit);
  std::copy(pdu.begin(), pdu.end(), request.begin() + kHeader);
  const std::size_t size = kHeader + pdu.size();
  // MSG_NOSIGNAL: a device that closed the connection must not end the program with SIGPIPE.
  const ssize_t sent = ::send(modbus_get_socket(context), request.data(), size, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(size)) {
    reply.kind = Kind::kClosed;
    reply.why = sent < 0 ? errorText(errno) : "the request could not be sent whole";
    return reply;
  }

  reply.length = modbus_receive_confirmation(context, reply.adu.data());
  if (reply.length < 0) {
    const int error = errno;
    reply.kind = error == ETIMEDOUT ? Kind::kNoAnswer : Kind::kClosed;
    reply.why = error == ETIMEDOUT ? "no answer within 1 s" : errorText(error);
    return reply;
  }
  const uint8_t* answer = reply.adu.data();
  const unsigned transaction = answer[0] << 8 | answer[1];
  reply.kind = Kind::kWrong;
  if (transaction != id) {
    reply.why = "an answer to another request (transaction " + std::to_string(transaction) + ", not " +
                std::to_string(id) + ")";
  } else if (answer[2] != 0 || answer[3] != 0) {
    reply.why = "an answer that is not Modbus (protocol " + hex(answer[2] << 8 | answer[3]) + ")";
  } else if (answer[6] != device_.unit) {
    reply.why = "an answer from unit " + std::to_string(answer[6]) + ", not " + std::to_string(device_.unit);
  } else if (reply.length > static_cast<int>(kHeader) && answer[kHeader] == (pdu[0] | 0x80)) {
    reply.kind = Kind::kException;
    reply.exception = reply.length > static_cast<int>(kHeader + 1) ? answer[kHeader + 1] : 0;
    reply.why = "exception " + hex(reply.exception) + " (" + errorText(MODBUS_ENOBASE + reply.exception) + ")";
  } else if (pdu[0] == kWriteCoils || pdu[0] == kWriteCoil
                 // A write's answer repeats the request's first five bytes.
                 ? reply.length != static_cast<int>(kHeader + 5) ||
                       !std::equal(pdu.begin(), pdu.begin() + 5, answer + kHeader)
                 : reply.length != static_cast<int>(kHeader + 4) || answer[kHeader] != pdu[0] ||
                       answer[kHeader + 1] != 2) {
    reply.why = "an answer that does not fit the request (function " + hex(answer[kHeader]) + ")";
  } else {
    reply.kind = Kind::kAnswer;
  }
  return reply;
}

std::optional<ModbusLink::Reply> ModbusLink::sendWrites(modbus_t* context) {
  using Kind = Reply::Kind;
  for (;;) {
    Intent intent{};
    {
      std::lock_guard lock(mutex_);
      if (!pending_) return std::nullopt;
      intent = *(sending_ = std::exchange(pending_, std::nullopt));
    }
    Delivery::State state = Delivery::State::kTaken;
    std::string why;
    uint32_t taken = 0;  // the coils the device took
    for (const auto& [first, count] : runsOf(intent.mask)) {
      const auto pdu = writePdu(static_cast<uint16_t>(device_.firstCoil + first), count, intent.bits >> first);
      const auto sent = Clock::now();
      Reply reply = ask(context, pdu);
      // Busy is "ask again": the same coils again, until a second has gone by.
      while (reply.busy() && Clock::now() - sent < kTimeout && sleepUntil(Clock::now() + kBusyRetry, false)) {
        reply = ask(context, pdu);
      }
      if (reply.kind == Kind::kAnswer) {
        taken |= ((1u << count) - 1) << first;
        busySince_.reset();
        continue;
      }
      if (reply.kind != Kind::kException) {
        reply.why = "writing coils: " + reply.why;
        std::lock_guard lock(mutex_);
        deviceCoils_ = (deviceCoils_ & ~taken) | (intent.bits & taken);
        unsure_ |= intent.mask;
        sending_.reset();
        showCoilsLocked();
        settleLocked(intent.through, Delivery::State::kNoAnswer, reply.why);
        return reply;
      }
      state = Delivery::State::kRefused;
      why = reply.busy() ? "the device stayed busy: " + reply.why : "the device refused the write: " + reply.why;
      break;
    }
    std::lock_guard lock(mutex_);
    deviceCoils_ = (deviceCoils_ & ~taken) | (intent.bits & taken);
    if (state != Delivery::State::kTaken) {
      unsure_ |= intent.mask;
      coilsInDoubt_ = true;  // what the device holds instead is read next
    }
    sending_.reset();
    showCoilsLocked();
    settleLocked(intent.through, state, why);
  }
}

std::optional<ModbusLink::Reply> ModbusLink::exchange(modbus_t* context, bool readCoils) {
  using Kind = Reply::Kind;
  // A write goes before every read: it waits for the one request in flight at most.
  if (auto failure = sendWrites(context)) return failure;
  Reply inputs = ask(context, readPdu(kReadInputs, device_.firstInput));
  if (inputs.kind != Kind::kAnswer) {
    inputs.why = "reading discrete inputs: " + inputs.why;
    return inputs;
  }
  if (auto failure = sendWrites(context)) return failure;
  // The coils must be read before the device first counts as up.
  readCoils = readCoils || coilsInDoubt_ || !up_.load(std::memory_order_relaxed);
  Reply coils;
  if (readCoils) {
    coils = ask(context, readPdu(kReadCoils, device_.firstCoil));
    if (coils.kind != Kind::kAnswer) {
      coils.why = "reading coils: " + coils.why;
      return coils;
    }
    coilsInDoubt_ = false;
  }

  std::lock_guard lock(mutex_);
  inputs_.store(inputs.word(), std::memory_order_relaxed);
  // Writes still on their way stay over what was read, until the device answers them.
  if (readCoils) deviceCoils_ = coils.word();
  showCoilsLocked();
  up_.store(true, std::memory_order_release);
  fault_.clear();
  firstAttemptDone_ = true;
  answered_.notify_all();
  return std::nullopt;
}

bool ModbusLink::awaitReader(Clock::time_point idleUntil) {
  wantReader_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, idleUntil, [this] { return stop_ || pending_ || readCame_; });
  wantReader_.store(false, std::memory_order_relaxed);
  return !stop_;
}

bool ModbusLink::sleepUntil(Clock::time_point then, bool forWrites) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, then, [&] { return stop_ || (forWrites && pending_); });
  return !stop_;
}

void ModbusLink::run() {
  const std::string port = std::to_string(device_.port);
  Context context(modbus_new_tcp_pi(device_.host.c_str(), port.c_str()), modbus_free);
  if (!context || modbus_set_slave(context.get(), device_.unit) != 0) {
    markDown("cannot address " + shownHost_ + ": " + errorText(errno));
    return;
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count();
  modbus_set_response_timeout(context.get(), static_cast<uint32_t>(timeout / 1'000'000),
                              static_cast<uint32_t>(timeout % 1'000'000));

  bool connected = false;
  int misses = 0;  // attempts in a row that failed
  Clock::time_point coilsRead;
  Clock::duration exchangeTook{};
  for (;;) {
    const auto cycle = Clock::now();
    const Result<void> connection = connected ? Result<void>() : connectTo(context.get(), device_, shownHost_);
    std::string why = connection.fault();
    bool closed = false;  // by the device or the network, rather than left unanswered
    if (connection) {
      connected = true;
      const bool readCoils = cycle - coilsRead >= kCoilsInUse;
      std::optional<Reply> failure = exchange(context.get(), readCoils);
      if (failure && failure->busy()) {
        // Busy is not gone: the card keeps its last values and asks again soon, and is down
        // only when a second of asking brought no good answer, as with silence.
        const auto now = Clock::now();
        if (!busySince_) busySince_ = cycle;
        if (now - *busySince_ < kTimeout) {
          if (!sleepUntil(now + kBusyRetry)) return;
          continue;
        }
        failure->why = "the device stayed busy for a second: " + failure->why;
      }
      if (!failure) {
        busySince_.reset();
        misses = 0;
        if (readCoils) coilsRead = cycle;
        const auto done = Clock::now();
        exchangeTook = done - cycle;
        // A write that comes meanwhile goes out at once, alone: the reads keep the readers'
        // pace, and a writer that writes again at once is not kept behind a read each time.
        for (;;) {
          if (!awaitReader(done + kPollIdle)) return;
          {
            std::lock_guard lock(mutex_);
            if (readCame_ || !pending_ || Clock::now() >= done + kPollIdle) break;
          }
          if ((failure = sendWrites(context.get())) || coilsInDoubt_) break;
        }
      }
      if (!failure) {
        std::unique_lock lock(mutex_);
        if (!std::exchange(readCame_, false)) continue;  // nobody read for a second, or coils to read
        lock.unlock();
        // A reader came: the next exchange ends just before its next read. The interval is
        // the reader's own, not the time since the thread last saw it, which a late answer
        // would stretch.
        const auto now = Clock::now();
        const auto period = std::chrono::nanoseconds(readInterval_.load(std::memory_order_relaxed));
        if (period >= kPollIdle) continue;  // a quiet card called again is read again at once
        const auto next = std::max(now + period - exchangeTook - kLeadTime, cycle + kFastestPoll);
        if (!sleepUntil(next)) return;
        continue;
      }
      why = failure->why;
      closed = failure->kind == Reply::Kind::kClosed;
      coilsRead = {};  // a write may not have landed: what the device holds is read next
    }

    if (connected) {
      modbus_close(context.get());
      connected = false;
    }
    // A connection closed after good answers may be a device that drops idle connections:
    // connect again at once before calling it unreachable. One left unanswered is down now.
    if (++misses == 1 && closed && up_.load(std::memory_order_relaxed)) continue;
    busySince_.reset();
    markDown(why);
    const auto retry = std::min<std::chrono::milliseconds>(kFirstRetry * (1 << std::min(misses - 1, 3)),
                                                           kLongestRetry);
    if (!sleepUntil(Clock::now() + retry)) return;
  }
}

}  // namespace quennet
