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

constexpr uint8_t kReadCoils = 0x01, kReadInputs = 0x02, kWriteCoils = 0x0F;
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

std::array<uint8_t, 8> writePdu(uint16_t first, uint32_t word) {
  return {kWriteCoils, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), 0, kChannels,
          2, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8 & 0x0F)};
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
  std::string why;
  std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> adu{};
  int length = 0;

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
  return up_.load(std::memory_order_acquire) ? coils_.load(std::memory_order_relaxed) : 0;
}

uint64_t ModbusLink::writeCoils(uint32_t word) {
  use();
  word &= kChannelMask;
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (!up_.load(std::memory_order_relaxed)) return 0;
    pendingWrite_ = word;
    sequence = ++writesQueued_;
    // The word is the coils from now on: a caller that reads, changes a bit and writes back
    // before the word went out must not undo it.
    coils_.store(word, std::memory_order_relaxed);
  }
  wake_.notify_one();
  return sequence;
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
  // A word not sent while the device was away is not sent when it comes back: by then it
  // may be stale, and nobody is told when it lands.
  pendingWrite_.reset();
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
    const uint8_t code = reply.length > static_cast<int>(kHeader + 1) ? answer[kHeader + 1] : 0;
    reply.why = "exception " + hex(code) + " (" + errorText(MODBUS_ENOBASE + code) + ")";
  } else if (pdu[0] == kWriteCoils ? reply.length != static_cast<int>(kHeader + 5) ||
                                         !std::equal(pdu.begin(), pdu.begin() + 5, answer + kHeader)
                                   : reply.length != static_cast<int>(kHeader + 4) || answer[kHeader] != pdu[0] ||
                                         answer[kHeader + 1] != 2) {
    reply.why = "an answer that does not fit the request (function " + hex(answer[kHeader]) + ")";
  } else {
    reply.kind = Kind::kAnswer;
  }
  return reply;
}

std::optional<ModbusLink::Reply> ModbusLink::exchange(modbus_t* context, bool readCoils) {
  using Kind = Reply::Kind;
  std::optional<uint32_t> write;
  uint64_t writing = 0;  // the words up to this one go out with it
  {
    std::lock_guard lock(mutex_);
    write = std::exchange(pendingWrite_, std::nullopt);
    writing = writesQueued_;
  }
  if (write) {
    Reply reply = ask(context, writePdu(device_.firstCoil, *write));
    std::lock_guard lock(mutex_);
    if (reply.kind == Kind::kAnswer) {
      settleLocked(writing, Delivery::State::kTaken, {});
    } else if (reply.kind == Kind::kException) {
      settleLocked(writing, Delivery::State::kRefused, "the device refused the write: " + reply.why);
      readCoils = true;  // what the device holds instead
    } else {
      reply.why = "writing coils: " + reply.why;
      settleLocked(writing, Delivery::State::kNoAnswer, reply.why);
      return reply;
    }
  }

  Reply inputs = ask(context, readPdu(kReadInputs, device_.firstInput));
  if (inputs.kind != Kind::kAnswer) {
    inputs.why = "reading discrete inputs: " + inputs.why;
    return inputs;
  }
  // The coils must be read before the device first counts as up.
  readCoils = readCoils || !up_.load(std::memory_order_relaxed);
  Reply coils;
  if (readCoils) {
    coils = ask(context, readPdu(kReadCoils, device_.firstCoil));
    if (coils.kind != Kind::kAnswer) {
      coils.why = "reading coils: " + coils.why;
      return coils;
    }
  }

  std::lock_guard lock(mutex_);
  inputs_.store(inputs.word(), std::memory_order_relaxed);
  // Coils read after a newer word was queued are older than that word, which stays until it
  // goes out with the next exchange.
  if (readCoils && writesQueued_ == writing) coils_.store(coils.word(), std::memory_order_relaxed);
  up_.store(true, std::memory_order_release);
  fault_.clear();
  firstAttemptDone_ = true;
  answered_.notify_all();
  return std::nullopt;
}

bool ModbusLink::awaitReader(Clock::time_point idleUntil) {
  wantReader_.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, idleUntil, [this] { return stop_ || pendingWrite_ || readCame_; });
  wantReader_.store(false, std::memory_order_relaxed);
  return !stop_;
}

bool ModbusLink::sleepUntil(Clock::time_point then) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, then, [this] { return stop_ || pendingWrite_; });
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
      const std::optional<Reply> failure = exchange(context.get(), readCoils);
      if (!failure) {
        misses = 0;
        if (readCoils) coilsRead = cycle;
        const auto done = Clock::now();
        exchangeTook = done - cycle;
        if (!awaitReader(done + kPollIdle)) return;
        std::unique_lock lock(mutex_);
        if (!std::exchange(readCame_, false)) continue;  // a write, or nobody read for a second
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
    markDown(why);
    const auto retry = std::min<std::chrono::milliseconds>(kFirstRetry * (1 << std::min(misses - 1, 3)),
                                                           kLongestRetry);
    if (!sleepUntil(Clock::now() + retry)) return;
  }
}

}  // namespace quennet
