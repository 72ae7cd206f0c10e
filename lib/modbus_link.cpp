#include "modbus_link.h"

#include <modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "link_loop.h"
#include "text.h"

namespace quennet {

using namespace std::chrono_literals;
using Clock = ModbusLink::Clock;

// Bounds each connection attempt and each answer, as device makers do.
constexpr auto kTimeout = 1s;
// The first call on a device waits for its first full exchange: about a second for one that
// is silent or away, longer only for one that answers slowly, never longer than this.
constexpr auto kFirstContactMost = 2500ms;

namespace {

// The inputs are read no faster than someone reads them, timed to land just before the next
// read: a reader every 15 ms costs one request per read and sees values a millisecond or two
// old (more when the rounds take longer: many devices asked at once, a loop that wakes late;
// read_horizon.h learns how long before the read a round starts).
// Never more often than every 5 ms; once a second with nobody reading, which keeps the
// connection and the fault up to date. The coils, which change only when someone writes them,
// only while someone reads them, and then at most every 250 ms.
constexpr auto kFastestPoll = 5ms;
constexpr auto kPollIdle = 1s;
constexpr auto kCoilsInUse = 250ms;
constexpr int64_t kSameRead = 1'000'000;  // ns
constexpr int64_t kPollIdleNs = std::chrono::nanoseconds(kPollIdle).count();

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
constexpr std::size_t kHeader = 7;     // MBAP: transaction, protocol, length, unit
constexpr std::size_t kLongestAdu = 260;  // a Modbus TCP frame at most

std::string errorText(int error) { return modbus_strerror(error); }

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Out of descriptors, the user learns the limit and how to raise it.
std::string connectFault(int error) {
  std::string why = "cannot connect: " + errorText(error);
  if (error == EMFILE) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      why += " (this process may have " + std::to_string(limit.rlim_cur) +
             " open at once, a connection each remote device; raise it with ulimit -n)";
  } else if (error == ENFILE) {
    why += " (the system's limit, fs.file-max)";
  }
  return why;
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

std::atomic<uint64_t> nextLinkId{1};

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
  std::vector<uint8_t> adu;

  // Busy or acknowledge: the device is there and asks to be asked again.
  bool busy() const { return kind == Kind::kException && (exception == kBusy || exception == kAcknowledge); }
  // Bits 0 to 11 of a read's answer.
  uint32_t word() const { return (adu[kHeader + 2] | uint32_t{adu[kHeader + 3]} << 8) & kChannelMask; }
};


ModbusLink::ModbusLink(ModbusDevice device)
    : device_(std::move(device)), shownHost_(escapeControls(device_.host)), id_(nextLinkId++) {}

ModbusLink::~ModbusLink() {
  std::unique_lock lock(mutex_);
  stop_ = true;
  answered_.notify_all();
  if (!loop_) return;
  lock.unlock();
  loop_->attend(*this);
  lock.lock();
  answered_.wait(lock, [this] { return detached_; });
}

void ModbusLink::start() {
  try {
    std::call_once(started_, [this] {
      LinkLoop& loop = LinkLoop::instance();
      {
        std::lock_guard lock(mutex_);
        startedAt_ = Clock::now();
        loop_ = &loop;
      }
      loop.attend(*this);
    });
  } catch (const std::exception& error) {
    // No loop to be had: the device cannot be reached, and the next call tries again.
    markDown(error.what());
  } catch (...) {
    markDown("cannot start the loop for remote devices");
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
// loop waits for a reader: then it is told, to time the device's next poll.
void ModbusLink::noteRead() {
  const int64_t now = monotonicNow();
  const int64_t last = lastRead_.load(std::memory_order_relaxed);
  if (now - last >= kSameRead) {
    lastRead_.store(now, std::memory_order_relaxed);
    // Smoothed, since a late read followed by one on time would ask for a poll too many; a
    // new pace after a quiet spell is taken at once. Two readers of one card at once may
    // lose an update here, which only an estimate suffers.
    const int64_t interval = now - last, before = readInterval_.load(std::memory_order_relaxed);
    const bool quiet = interval >= kPollIdleNs || before <= 0 || before >= kPollIdleNs;
    readInterval_.store(quiet ? interval : before + (interval - before) / 8, std::memory_order_relaxed);
  }
  if (!wantReader_.load(std::memory_order_relaxed) || !wantReader_.exchange(false, std::memory_order_acq_rel))
    return;
  {
    std::lock_guard lock(mutex_);
    readCame_ = true;
  }
  if (loop_) loop_->attend(*this);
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
  if (!coilsWanted_.load(std::memory_order_relaxed)) coilsWanted_.store(true, std::memory_order_relaxed);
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
  if (sequence && loop_) loop_->attend(*this);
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
  if (sequence && loop_) loop_->attend(*this);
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

// The loop's side, below: every function runs on the loop's thread.

void ModbusLink::attended() {
  bool stop;
  {
    std::lock_guard lock(mutex_);
    stop = stop_;
  }
  if (stop) return detach();
  if (!attached_) {
    attached_ = true;
    loop_->add(*this);
    return connect();
  }
  if (phase_ == Phase::kReady) proceed();
}

void ModbusLink::detach() {
  closeSocket();
  loop_->remove(*this);
  // Told under the lock: the destructor may go on once it has it.
  std::lock_guard lock(mutex_);
  detached_ = true;
  answered_.notify_all();
}

void ModbusLink::closeSocket() {
  if (fd_ >= 0) close(fd_);  // which takes it out of the loop's epoll set too
  fd_ = -1;
  received_.clear();
}

// An address is taken at once; a name is looked up on the resolver's thread, since that can
// take as long as the name servers take.
void ModbusLink::connect() {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* first = nullptr;
  const std::string port = std::to_string(device_.port);
  const int error = getaddrinfo(device_.host.c_str(), port.c_str(), &hints, &first);
  if (error == EAI_NONAME) {
    phase_ = Phase::kResolving;
    lookup_ = loop_->lookUp(*this);
    return;
  }
  std::vector<Address> addresses;
  for (const addrinfo* found = error == 0 ? first : nullptr; found; found = found->ai_next) {
    Address address{};
    std::memcpy(&address.address, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    addresses.push_back(address);
  }
  if (first) freeaddrinfo(first);
  resolved(std::move(addresses), error == 0 ? std::string() : gai_strerror(error));
}

void ModbusLink::resolved(std::vector<Address> addresses, const std::string& why) {
  lookup_ = 0;
  if (!why.empty()) {
    ++misses_;
    return away("cannot resolve " + shownHost_ + ": " + why);
  }
  addresses_ = std::move(addresses);
  nextAddress_ = 0;
  connectError_ = ECONNREFUSED;
  connectNext();
}

// Tries the addresses of the host in turn, a second each at most.
void ModbusLink::connectNext() {
  while (nextAddress_ < addresses_.size()) {
    const Address& address = addresses_[nextAddress_++];
    const int fd = socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      connectError_ = errno;
      if (connectError_ == EMFILE || connectError_ == ENFILE) break;
      continue;
    }
    // A request waiting for an acknowledgement would cost a tick.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0 ||
        errno == EINPROGRESS) {
      fd_ = fd;
      phase_ = Phase::kConnecting;
      loop_->watch(fd, this, EPOLLOUT, false);
      loop_->setTimer(*this, Clock::now() + kTimeout);
      return;
    }
    connectError_ = errno;
    close(fd);
  }
  ++misses_;
  away(connectFault(connectError_));
}

void ModbusLink::connected() {
  loop_->clearTimer(*this);
  phase_ = Phase::kReady;
  stage_ = Stage::kRound;
  readFor_.reset();
  loop_->watch(fd_, this, EPOLLIN | EPOLLRDHUP, true);
  proceed();
}

void ModbusLink::ready(uint32_t events) {
  using Kind = Reply::Kind;
  if (phase_ == Phase::kConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0 && !(events & (EPOLLERR | EPOLLHUP))) return connected();
    connectError_ = error ? error : ECONNREFUSED;
    closeSocket();
    loop_->clearTimer(*this);
    return connectNext();
  }
  if (fd_ < 0) return;

  // One read a wake: what is left wakes the loop again.
  std::array<uint8_t, 2 * kLongestAdu> buffer;
  const ssize_t got = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  Reply reply;
  if (got <= 0) {
    reply.kind = Kind::kClosed;
    reply.why = errorText(got == 0 ? ECONNRESET : errno);
  } else {
    received_.insert(received_.end(), buffer.begin(), buffer.begin() + got);
    if (phase_ != Phase::kAsking) {
      // Bytes nobody asked for: what follows them cannot be trusted.
      if (received_.size() <= kLongestAdu) return;
      reply.kind = Kind::kWrong;
      reply.why = "answers that no request asked for";
    } else {
      if (received_.size() < kHeader) return;
      const std::size_t length = std::size_t{received_[4]} << 8 | received_[5];
      if (length < 2 || 6 + length > kLongestAdu) {
        reply.kind = Kind::kWrong;
        reply.why = "an answer that is not Modbus (length " + std::to_string(length) + ")";
      } else {
        if (received_.size() < 6 + length) return;
        reply.adu.assign(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(6 + length));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(6 + length));
        const std::vector<uint8_t>& pdu = request_;
        const uint8_t* answer = reply.adu.data();
        const unsigned transaction = answer[0] << 8 | answer[1];
        const std::size_t size = reply.adu.size();
        reply.kind = Kind::kWrong;
        if (transaction != transaction_) {
          reply.why = "an answer to another request (transaction " + std::to_string(transaction) + ", not " +
                      std::to_string(transaction_) + ")";
        } else if (answer[2] != 0 || answer[3] != 0) {
          reply.why = "an answer that is not Modbus (protocol " + hex(answer[2] << 8 | answer[3]) + ")";
        } else if (answer[6] != device_.unit) {
          reply.why = "an answer from unit " + std::to_string(answer[6]) + ", not " + std::to_string(device_.unit);
        } else if (answer[kHeader] == (pdu[0] | 0x80)) {
          reply.kind = Kind::kException;
          reply.exception = size > kHeader + 1 ? answer[kHeader + 1] : 0;
          reply.why = "exception " + hex(reply.exception) + " (" + errorText(MODBUS_ENOBASE + reply.exception) + ")";
        } else if (pdu[0] == kWriteCoils || pdu[0] == kWriteCoil
                       // A write's answer repeats the request's first five bytes.
                       ? size != kHeader + 5 || !std::equal(pdu.begin(), pdu.begin() + 5, answer + kHeader)
                       : size != kHeader + 4 || answer[kHeader] != pdu[0] || answer[kHeader + 1] != 2) {
          reply.why = "an answer that does not fit the request (function " + hex(answer[kHeader]) + ")";
        } else {
          reply.kind = Kind::kAnswer;
        }
      }
    }
  }
  if (phase_ != Phase::kAsking) return fail(reply);
  answered(reply);
}

void ModbusLink::timerFired() {
  switch (phase_) {
    case Phase::kAway:
      return connect();
    case Phase::kResolving:
      return;
    case Phase::kConnecting:
      connectError_ = ETIMEDOUT;
      closeSocket();
      return connectNext();
    case Phase::kAsking: {
      Reply reply;
      reply.kind = Reply::Kind::kNoAnswer;
      reply.why = "no answer within 1 s";
      return answered(reply);
    }
    case Phase::kReady:
      if (writeBusyWait_) {
        writeBusyWait_ = false;
        return askRun();
      }
      // The read a busy answer left is asked again, not a new round: a device busy on every
      // other request would otherwise answer the round's first read and never its second.
      if (stage_ == Stage::kSleep && busyRead_) stage_ = *busyRead_;
      else if (stage_ == Stage::kAwaitReader || stage_ == Stage::kSleep) stage_ = Stage::kRound;
      busyRead_.reset();
      return proceed();
  }
}

// The next request of a connected link with none in flight: a queued write goes before
// every read, so it waits for the one request in flight at most.
void ModbusLink::proceed() {
  if (phase_ != Phase::kReady || writing_) return;
  bool pending;
  {
    std::lock_guard lock(mutex_);
    pending = pending_.has_value();
  }
  const auto now = Clock::now();
  if (stage_ == Stage::kSleep) {
    if (!pending) return;
    stage_ = Stage::kRound;
  }
  if (stage_ == Stage::kRound) {
    round_ = now;
    stage_ = Stage::kInputs;
    busyRead_.reset();
  }
  if (pending) return startWrite();
  switch (stage_) {
    case Stage::kInputs:
      return ask(readPdu(kReadInputs, device_.firstInput), Asked::kInputs);
    case Stage::kCoils:
      // Read only while someone reads them, or when this process no longer knows them; and
      // before the device first counts as up.
      readingCoils_ = coilsInDoubt_ || !up_.load(std::memory_order_relaxed) ||
                      (coilsWanted_.load(std::memory_order_relaxed) && now - coilsRead_ >= kCoilsInUse);
      if (readingCoils_) return ask(readPdu(kReadCoils, device_.firstCoil), Asked::kCoils);
      return finishRound();
    case Stage::kDone:
      return finishRound();
    case Stage::kAwaitReader: {
      learnRound();
      if (coilsInDoubt_) {  // a write failed meanwhile: what the device holds is read now
        stage_ = Stage::kRound;
        return proceed();
      }
      // A steady reader: the next round ends just before its next read, found from the
      // reader's own pace, so that the loop need not hear of each read; it starts a horizon
      // before that read.
      const auto lastRead = lastReadAt();
      const auto period = std::chrono::nanoseconds(readInterval_.load(std::memory_order_relaxed));
      if (period > Clock::duration::zero() && period < kPollIdle && now - lastRead < kPollIdle) {
        // The read this round was for: the first since it began (one during the round
        // came too soon for it, which learnRound has counted).
        auto served = lastRead;
        if (served < round_) served += ((round_ - served) / period + 1) * period;
        readFor_ = served + period;
        startFor_ = std::max(*readFor_ - horizon_.value(), round_ + kFastestPoll);
        stage_ = Stage::kSleep;
        loop_->setTimer(*this, startFor_);
        return;
      }
      bool came;
      {
        std::lock_guard lock(mutex_);
        came = std::exchange(readCame_, false);
      }
      if (!came) {
        wantReader_.store(true, std::memory_order_release);
        loop_->setTimer(*this, roundDone_ + kPollIdle);  // nobody read for a second: poll anyway
        return;
      }
      // A reader after a quiet spell is served at once.
      stage_ = Stage::kRound;
      return proceed();
    }
    case Stage::kRound:
    case Stage::kSleep:
      return;
  }
}

void ModbusLink::finishRound() {
  {
    std::lock_guard lock(mutex_);
    up_.store(true, std::memory_order_release);
    fault_.clear();
    firstAttemptDone_ = true;
    readCame_ = false;
    answered_.notify_all();
  }
  busySince_.reset();
  misses_ = 0;
  if (readingCoils_) {
    coilsRead_ = round_;
    coilsInDoubt_ = false;
    coilsWanted_.store(false, std::memory_order_relaxed);
    readingCoils_ = false;
  }
  roundDone_ = Clock::now();
  stage_ = Stage::kAwaitReader;
  proceed();
}

// After a round timed for a read: the horizon it would have needed, counted from its planned
// start (a loop that woke late counts) to the inputs' answer, and longer by how much sooner
// than foreseen the read came, when it came before the inputs did.
void ModbusLink::learnRound() {
  if (!readFor_) return;
  const auto lastRead = lastReadAt();
  const bool missed = lastRead >= round_ && lastRead < inputsAt_;
  const auto early = missed ? std::max<Clock::duration>(*readFor_ - lastRead, {}) : Clock::duration{};
  horizon_.learn(inputsAt_ - startFor_ + early);
  readFor_.reset();
}

void ModbusLink::ask(std::span<const uint8_t> pdu, Asked asked) {
  request_.assign(pdu.begin(), pdu.end());
  asked_ = asked;
  std::array<uint8_t, kLongestAdu> frame{};
  const uint16_t id = ++transaction_;
  const std::size_t length = 1 + pdu.size();  // the unit and the PDU
  frame[0] = static_cast<uint8_t>(id >> 8);
  frame[1] = static_cast<uint8_t>(id);
  frame[4] = static_cast<uint8_t>(length >> 8);
  frame[5] = static_cast<uint8_t>(length);
  frame[6] = static_cast<uint8_t>(device_.unit);
  std::copy(pdu.begin(), pdu.end(), frame.begin() + kHeader);
  const std::size_t size = kHeader + pdu.size();
  // MSG_NOSIGNAL: a device that closed the connection must not end the program with SIGPIPE.
  const ssize_t sent = ::send(fd_, frame.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(size)) {
    Reply reply;
    reply.kind = Reply::Kind::kClosed;
    reply.why = sent < 0 ? errorText(errno) : "the request could not be sent whole";
    return answered(reply);
  }
  phase_ = Phase::kAsking;
  loop_->setTimer(*this, Clock::now() + kTimeout);
}

void ModbusLink::answered(Reply& reply) {
  phase_ = Phase::kReady;
  loop_->clearTimer(*this);
  if (asked_ == Asked::kWrite) return wrote(reply);
  if (reply.kind != Reply::Kind::kAnswer) {
    reply.why = (asked_ == Asked::kInputs ? "reading discrete inputs: " : "reading coils: ") + reply.why;
    return fail(reply);
  }
  // Shown at once: a write sent before the round ends must not be undone by an older read.
  if (asked_ == Asked::kInputs) {
    inputs_.store(reply.word(), std::memory_order_relaxed);
    inputsAt_ = Clock::now();
    stage_ = Stage::kCoils;
  } else {
    std::lock_guard lock(mutex_);
    // Writes still on their way stay over what was read, until the device answers them.
    deviceCoils_ = reply.word();
    showCoilsLocked();
    stage_ = Stage::kDone;
  }
  proceed();
}

void ModbusLink::startWrite() {
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    sending_ = std::exchange(pending_, std::nullopt);
    intent_ = *sending_;
  }
  writing_ = true;
  runs_ = runsOf(intent_.mask);
  run_ = 0;
  taken_ = 0;
  if (runs_.empty()) return finishWrite(Delivery::State::kTaken, {});
  runSent_ = Clock::now();
  askRun();
}

void ModbusLink::askRun() {
  const auto [first, count] = runs_[run_];
  ask(writePdu(static_cast<uint16_t>(device_.firstCoil + first), count, intent_.bits >> first), Asked::kWrite);
}

void ModbusLink::wrote(Reply& reply) {
  const auto now = Clock::now();
  if (reply.kind == Reply::Kind::kAnswer) {
    const auto [first, count] = runs_[run_];
    taken_ |= ((1u << count) - 1) << first;
    busySince_.reset();
    if (++run_ == runs_.size()) return finishWrite(Delivery::State::kTaken, {});
    runSent_ = now;
    return askRun();
  }
  // Busy is "ask again": the same coils again, until a second has gone by.
  if (reply.busy() && now - runSent_ < kTimeout) {
    readFor_.reset();  // a round of retries says nothing of how long rounds take
    writeBusyWait_ = true;
    loop_->setTimer(*this, now + kBusyRetry);
    return;
  }
  if (reply.kind == Reply::Kind::kException)
    return finishWrite(Delivery::State::kRefused, reply.busy() ? "the device stayed busy: " + reply.why
                                                               : "the device refused the write: " + reply.why);
  reply.why = "writing coils: " + reply.why;
  fail(reply);
}

void ModbusLink::finishWrite(Delivery::State state, const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    deviceCoils_ = (deviceCoils_ & ~taken_) | (intent_.bits & taken_);
    if (state != Delivery::State::kTaken) unsure_ |= intent_.mask;
    sending_.reset();
    showCoilsLocked();
    settleLocked(intent_.through, state, why);
  }
  if (state != Delivery::State::kTaken) coilsInDoubt_ = true;  // what the device holds instead is read next
  writing_ = false;
  writeBusyWait_ = false;
  proceed();
}

void ModbusLink::fail(Reply& reply) {
  const bool writing = writing_;
  if (writing) {
    // The write may or may not have landed: it is sent as written next time.
    std::lock_guard lock(mutex_);
    deviceCoils_ = (deviceCoils_ & ~taken_) | (intent_.bits & taken_);
    unsure_ |= intent_.mask;
    sending_.reset();
    showCoilsLocked();
    settleLocked(intent_.through, Delivery::State::kNoAnswer, reply.why);
  }
  writing_ = false;
  writeBusyWait_ = false;
  readFor_.reset();
  if (reply.busy()) {
    // Busy is not gone: the card keeps its last values and asks again soon, and is down only
    // when a second of asking brought no good answer, as with silence.
    const auto now = Clock::now();
    if (!busySince_) busySince_ = round_;
    if (now - *busySince_ < kTimeout) {
      if (!writing && (stage_ == Stage::kInputs || stage_ == Stage::kCoils)) busyRead_ = stage_;
      stage_ = Stage::kSleep;
      loop_->setTimer(*this, now + kBusyRetry);
      return;
    }
    reply.why = "the device stayed busy for a second: " + reply.why;
  }
  coilsInDoubt_ = true;  // a write may not have landed: what the device holds is read next
  closeSocket();
  // A connection closed after good answers may be a device that drops idle connections:
  // connect again at once before calling it unreachable. One left unanswered is down now.
  if (++misses_ == 1 && reply.kind == Reply::Kind::kClosed && up_.load(std::memory_order_relaxed)) {
    phase_ = Phase::kAway;
    return connect();
  }
  away(reply.why);
}

void ModbusLink::away(const std::string& why) {
  closeSocket();
  loop_->clearTimer(*this);
  phase_ = Phase::kAway;
  stage_ = Stage::kRound;
  writing_ = false;
  writeBusyWait_ = false;
  busySince_.reset();
  markDown(why);
  const int doublings = std::clamp(misses_ - 1, 0, 3);
  loop_->setTimer(*this, Clock::now() + std::min<Clock::duration>(kFirstRetry * (1 << doublings), kLongestRetry));
}

}  // namespace quennet
