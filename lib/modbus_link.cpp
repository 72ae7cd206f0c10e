#include "modbus_link.h"

#include <modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace quennet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the thread reads the device: the inputs every 5 ms while the card is in use
// (called within the last second), so a caller polling them gets values at most about 5 ms
// old; the coils, which change only when someone writes them, every 20 ms. Both once a second
// otherwise, which keeps the connection and the fault up to date. Each read is a request and
// a wake-up of the calling program, so no more often than that.
constexpr auto kPollInUse = 5ms;
constexpr auto kCoilsInUse = 20ms;
constexpr auto kPollIdle = 1s;
constexpr int64_t kInUseNs = 1'000'000'000;

constexpr auto kFirstAnswerWait = 250ms;
// Retries after a failed attempt: 100 ms, doubling to 500 ms, so that a device that comes
// back is served again within about half a second; a connection attempt costs next to nothing.
constexpr auto kFirstRetry = 100ms;
constexpr auto kLongestRetry = 500ms;
// Bounds each connection attempt and each answer.
constexpr uint32_t kTimeoutSeconds = 1;

// The coarse clock reads in a few nanoseconds, which keeps marking a call cheap.
int64_t coarseNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

uint32_t toWord(const uint8_t (&bits)[ModbusLink::kChannels]) {
  uint32_t word = 0;
  for (int k = 0; k < ModbusLink::kChannels; ++k)
    if (bits[k]) word |= 1u << k;
  return word;
}

std::string failed(const std::string& what) { return what + ": " + modbus_strerror(errno); }

using Context = std::unique_ptr<modbus_t, decltype(&modbus_free)>;

// Connects, or says why not. libmodbus reports a host name it cannot resolve as a refused
// connection, so the name is looked up first to say what really went wrong.
std::string connectTo(modbus_t* context, const ModbusDevice& device) {
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(device.host.c_str(), nullptr, &hints, &found); error != 0)
    return "cannot resolve " + device.host + ": " + gai_strerror(error);
  freeaddrinfo(found);
  if (modbus_connect(context) != 0) return failed("cannot connect");
  // libmodbus sets this for IPv4 only; a request waiting for an acknowledgement costs a tick.
  const int on = 1;
  setsockopt(modbus_get_socket(context), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {};
}

}  // namespace

ModbusLink::ModbusLink(ModbusDevice device) : device_(std::move(device)) {}

ModbusLink::~ModbusLink() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  answered_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ModbusLink::use() {
  try {
    std::call_once(started_, [this] {
      startedAt_ = Clock::now();
      lastUse_.store(coarseNow(), std::memory_order_relaxed);
      thread_ = std::thread(&ModbusLink::run, this);
    });
  } catch (...) {
    // No thread to be had: the device cannot be reached, and the next call tries again.
    markDown("cannot start a thread for the device");
    return;
  }

  // A card called again after a quiet spell is read again at once.
  const int64_t now = coarseNow();
  if (now - lastUse_.exchange(now, std::memory_order_relaxed) >= kInUseNs) {
    std::lock_guard lock(mutex_);
    poke_ = true;
    wake_.notify_one();
  }

  if (settled_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, startedAt_ + kFirstAnswerWait,
                       [this] { return firstAttemptDone_ || stop_; });
  settled_.store(true, std::memory_order_release);
}

std::string ModbusLink::fault() {
  use();
  if (up_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  if (!fault_.empty()) return fault_;
  return "no answer yet";
}

uint32_t ModbusLink::inputs() {
  use();
  return up_.load(std::memory_order_acquire) ? inputs_.load(std::memory_order_relaxed) : 0;
}

uint32_t ModbusLink::coils() {
  use();
  return up_.load(std::memory_order_acquire) ? coils_.load(std::memory_order_relaxed) : 0;
}

bool ModbusLink::writeCoils(uint32_t word) {
  use();
  word &= (1u << kChannels) - 1;
  {
    std::lock_guard lock(mutex_);
    if (!up_.load(std::memory_order_relaxed)) return false;
    pendingWrite_ = word;
    ++writesQueued_;
    // The word is the coils from now on: a caller that reads, changes a bit and writes back
    // before the word went out must not undo it.
    coils_.store(word, std::memory_order_relaxed);
  }
  wake_.notify_one();
  return true;
}

void ModbusLink::flush(Clock::time_point then) {
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, then, [this] { return writesDone_ == writesQueued_ || stop_; });
}

void ModbusLink::markDown(const std::string& why) {
  std::lock_guard lock(mutex_);
  up_.store(false, std::memory_order_release);
  inputs_.store(0, std::memory_order_relaxed);
  coils_.store(0, std::memory_order_relaxed);
  // A word not sent while the device was away is not sent when it comes back: by then it
  // may be stale, and nobody is told when it lands.
  pendingWrite_.reset();
  writesDone_ = writesQueued_;
  fault_ = why;
  firstAttemptDone_ = true;
  answered_.notify_all();
}

bool ModbusLink::sleepUntil(Clock::time_point then, bool interruptible) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, then, [&] { return stop_ || (interruptible && (poke_ || pendingWrite_)); });
  if (interruptible) poke_ = false;
  return !stop_;
}

std::string ModbusLink::exchange(modbus_t* context, bool readCoils) {
  uint8_t bits[kChannels];
  std::optional<uint32_t> write;
  uint64_t writing = 0;  // the words up to this one go out with it
  {
    std::lock_guard lock(mutex_);
    write = std::exchange(pendingWrite_, std::nullopt);
    writing = writesQueued_;
  }
  if (write) {
    for (int k = 0; k < kChannels; ++k) bits[k] = (*write >> k) & 1;
    const bool sent = modbus_write_bits(context, device_.firstCoil, kChannels, bits) == kChannels;
    const std::string why = sent ? std::string() : failed("writing coils");
    std::lock_guard lock(mutex_);
    if (!sent) {
      // Sent again on the next connection unless a newer word is waiting.
      if (!pendingWrite_) pendingWrite_ = write;
      return why;
    }
    writesDone_ = std::max(writesDone_, writing);
    answered_.notify_all();
  }

  if (modbus_read_input_bits(context, device_.firstInput, kChannels, bits) != kChannels)
    return failed("reading discrete inputs");
  const uint32_t inputs = toWord(bits);
  uint64_t queuedBefore;
  {
    std::lock_guard lock(mutex_);
    queuedBefore = writesQueued_;
  }
  // The coils must be read before the device first counts as up.
  readCoils = readCoils || !up_.load(std::memory_order_relaxed);
  if (readCoils && modbus_read_bits(context, device_.firstCoil, kChannels, bits) != kChannels)
    return failed("reading coils");

  std::lock_guard lock(mutex_);
  inputs_.store(inputs, std::memory_order_relaxed);
  // A word queued while the coils were read is newer than what they said.
  if (readCoils && writesQueued_ == queuedBefore) coils_.store(toWord(bits), std::memory_order_relaxed);
  up_.store(true, std::memory_order_release);
  fault_.clear();
  firstAttemptDone_ = true;
  answered_.notify_all();
  return {};
}

void ModbusLink::run() {
  const std::string port = std::to_string(device_.port);
  Context context(modbus_new_tcp_pi(device_.host.c_str(), port.c_str()), modbus_free);
  if (!context || modbus_set_slave(context.get(), device_.unit) != 0) {
    markDown(failed("cannot address " + device_.host));
    return;
  }
  modbus_set_response_timeout(context.get(), kTimeoutSeconds, 0);

  bool connected = false;
  int misses = 0;  // attempts in a row that failed
  Clock::time_point coilsRead;
  for (;;) {
    const auto cycle = Clock::now();
    std::string why = connected ? std::string() : connectTo(context.get(), device_);
    if (why.empty()) {
      connected = true;
      const bool readCoils = cycle - coilsRead >= kCoilsInUse;
      why = exchange(context.get(), readCoils);
      if (readCoils) coilsRead = cycle;
    }
    if (why.empty()) {
      misses = 0;
      const bool inUse = coarseNow() - lastUse_.load(std::memory_order_relaxed) < kInUseNs;
      if (!sleepUntil(cycle + (inUse ? kPollInUse : kPollIdle), true)) return;
      continue;
    }

    if (connected) {
      modbus_close(context.get());
      connected = false;
    }
    // The first failure after good answers may be a device that closed an idle connection:
    // connect again at once before calling it unreachable.
    if (++misses == 1 && up_.load(std::memory_order_relaxed)) continue;
    markDown(why);
    const auto retry = std::min<std::chrono::milliseconds>(kFirstRetry * (1 << std::min(misses - 1, 3)),
                                                           kLongestRetry);
    if (!sleepUntil(Clock::now() + retry, false)) return;
  }
}

}  // namespace quennet
