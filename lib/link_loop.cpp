/*
 * Drives every remote link on one thread, using epoll over the links' sockets and an eventfd, plus
 * a time-ordered set of timers, with host names looked up on a second thread. Other threads hand
 * over links that want attention (inbox_) and lookup answers (found_) under inboxMutex_, then
 * write the eventfd only if no wakeup is already pending. Each pass of the loop sends socket
 * events to ready(), drains both lists outside the lock, and then fires the timers that are due.
 * timers_, links_ and the sockets belong to the loop's thread alone.
 */
#include "link_loop.h"

#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quennet {
namespace {

// Starts a thread that takes no signal meant for the program: one that waits for its
// signals with sigwait must get them all.
template <typename Function>
void startQuietThread(Function function) {
  sigset_t all, previous;
  // The new thread inherits the mask in force at its creation, so every signal is blocked for it.
  // The caller's mask comes back on both paths.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(std::move(function)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

LinkLoop& LinkLoop::instance() {
  // Never destroyed: links of static cards detach from it while the program exits.
  static LinkLoop* const loop = new LinkLoop;
  return *loop;
}

void LinkLoop::attend(ModbusLink& link) {
  // A link already queued is not queued twice. The loop clears the flag before attended(), so a
  // later attend queues it again.
  if (link.attention_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(inboxMutex_);
  inbox_.push_back(&link);
  signalLocked();
}

void LinkLoop::watch(int fd, ModbusLink* link, uint32_t events, bool added) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = link;
  // added is false for a descriptor not yet in the set, which needs ADD; true changes the events
  // of one already there.
  epoll_ctl(epoll_, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

void LinkLoop::setTimer(ModbusLink& link, Clock::time_point at) {
  clearTimer(link);
  // Keyed by time and link, so two links due at the same instant both stay. Since clearTimer runs
  // first, each link has at most one timer, and timerAt_ finds it.
  timers_.emplace(at, &link);
  link.timerAt_ = at;
}

void LinkLoop::clearTimer(ModbusLink& link) {
  if (link.timerAt_) timers_.erase({*link.timerAt_, &link});
  link.timerAt_.reset();
}

void LinkLoop::remove(ModbusLink& link) {
  clearTimer(link);
  // Once the link is out of links_, lookup answers still on their way to it are dropped.
  links_.erase(link.id_);
}

uint64_t LinkLoop::lookUp(const ModbusLink& link) {
  std::lock_guard lock(resolverMutex_);
  if (!resolverStarted_) {
    startQuietThread([this] { resolve(); });
    resolverStarted_ = true;
  }
  // Each lookup gets a new ticket, and the link keeps only the latest one.
  lookups_.push_back({link.id_, ++lastLookup_, link.device_.host, std::to_string(link.device_.port)});
  resolverWake_.notify_one();
  return lastLookup_;
}

LinkLoop::LinkLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  // A null pointer marks the eventfd, so run tells wakeups apart from link events.
  event.data.ptr = nullptr;
  if (epoll_ < 0 || wakeup_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &event) != 0) {
    const int error = errno;
    if (epoll_ >= 0) close(epoll_);
    if (wakeup_ >= 0) close(wakeup_);
    throw std::runtime_error(std::string("cannot start the loop for remote devices: ") + std::strerror(error));
  }
  startQuietThread([this] { run(); });
}

void LinkLoop::signalLocked() {
  // Callers hold inboxMutex_. Only the first signal since the last drain writes, and the loop
  // resets the flag under the same lock.
  if (signaled_) return;
  signaled_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeup_, &one, sizeof one);
}

void LinkLoop::run() {
  std::array<epoll_event, 256> events;
  std::vector<ModbusLink*> inbox;
  std::vector<Found> found;
  for (;;) {
    const int count = wait(events);
    bool woken = false;
    for (int k = 0; k < count; ++k) {
      if (auto* link = static_cast<ModbusLink*>(events[static_cast<std::size_t>(k)].data.ptr))
        link->ready(events[static_cast<std::size_t>(k)].events);
      else
        woken = true;
    }
    if (woken) {
      uint64_t value;
      [[maybe_unused]] const ssize_t got = read(wakeup_, &value, sizeof value);
      {
        std::lock_guard lock(inboxMutex_);
        // Swapped with the loop's own vectors, so the callbacks run without the lock and the
        // capacity is reused.
        inbox.swap(inbox_);
        found.swap(found_);
        signaled_ = false;
      }
      for (Found& answer : found) {
        const auto link = links_.find(answer.link);
        // A stale answer is dropped: if ticket 3 is answered after the link has asked again with
        // ticket 5, 3 does not match.
        if (link != links_.end() && link->second->lookup_ == answer.ticket)
          link->second->resolved(std::move(answer.addresses), answer.why);
      }
      found.clear();
      for (ModbusLink* link : inbox) {
        link->attention_.store(false, std::memory_order_release);
        link->attended();
      }
      inbox.clear();
    }
    const auto now = Clock::now();
    // Each due timer is erased before timerFired(), which may set a new timer for the same link.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      ModbusLink& link = *timers_.begin()->second;
      timers_.erase(timers_.begin());
      link.timerAt_.reset();
      link.timerFired();
    }
  }
}

// Waits for events until the first timer, to the microsecond where the kernel can.
int LinkLoop::wait(std::array<epoll_event, 256>& events) {
  const auto size = static_cast<int>(events.size());
  if (timers_.empty()) return epoll_wait(epoll_, events.data(), size, -1);
  // A timer already past gives a zero wait, so the pass comes at once.
  const auto left = std::max(timers_.begin()->first - Clock::now(), Clock::duration::zero());
  if (precise_) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int count = epoll_pwait2(epoll_, events.data(), size, &timeout, nullptr);
    // ENOSYS means the kernel lacks epoll_pwait2, and millisecond waits are used from then on.
    if (count >= 0 || errno != ENOSYS) return count;
    precise_ = false;
  }
  // Rounded up, so a timer is never woken for early: 1.2 ms left waits 2 ms.
  return epoll_wait(epoll_, events.data(), size,
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void LinkLoop::resolve() {
  for (;;) {
    Lookup lookup;
    {
      std::unique_lock lock(resolverMutex_);
      // Lookups go one at a time, so a slow name delays the ones after it.
      resolverWake_.wait(lock, [this] { return !lookups_.empty(); });
      lookup = std::move(lookups_.front());
      lookups_.pop_front();
    }
    Found answer{lookup.link, lookup.ticket, {}, {}};
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* first = nullptr;
    if (const int error = getaddrinfo(lookup.host.c_str(), lookup.port.c_str(), &hints, &first); error != 0) {
      // A failed lookup leaves no addresses, and its reason goes back to the link as why.
      answer.why = gai_strerror(error);
    } else {
      for (const addrinfo* found = first; found; found = found->ai_next) {
        ModbusLink::Address address{};
        std::memcpy(&address.address, found->ai_addr, found->ai_addrlen);
        address.length = found->ai_addrlen;
        answer.addresses.push_back(address);
      }
      freeaddrinfo(first);
    }
    std::lock_guard lock(inboxMutex_);
    found_.push_back(std::move(answer));
    signalLocked();
  }
}

}  // namespace quennet
