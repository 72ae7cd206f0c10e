#include "shrink_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace quennet {
namespace {

// The handler reads these without a lock, so each field is an atomic of its own. A process
// holds a few banks at a time (see simulated.cpp); the rest are spare.
struct Slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> damaged{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");
constexpr std::size_t kSlots = 64;
constexpr uintptr_t kTaken = 1;  // a slot being filled in
std::array<Slot, kSlots> slots;

std::mutex installMutex;
bool installed = false;
struct sigaction previous {};  // set before the handler is, so the handler never reads it half made
uintptr_t pageSize = 0;        // sysconf is not safe in a signal handler

void passOn(int signal, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler == SIG_IGN) {
    // A real fault cannot be ignored: retried, it would fault again forever. Without the
    // library the kernel would end the process; so it does once the default is back.
    if (info->si_code > 0) ::signal(signal, SIG_DFL);
  } else if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signal);
  } else {
    // The default action: a fault raises the signal again when the access is retried;
    // a signal sent by another process has to be raised here.
    ::signal(signal, SIG_DFL);
    if (info->si_code <= 0) ::raise(signal);
  }
}

void onBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code > 0) {
    for (Slot& slot : slots) {
      const uintptr_t start = slot.start.load(std::memory_order_acquire);
      if (start <= kTaken || address < start || address - start >= slot.length.load(std::memory_order_relaxed))
        continue;
      void* zeros = reinterpret_cast<void*>(address / pageSize * pageSize);
      const int savedErrno = errno;
      const bool mapped = ::mmap(zeros, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                                 -1, 0) != MAP_FAILED;
      errno = savedErrno;
      if (!mapped) break;
      slot.damaged.store(true, std::memory_order_release);
      return;
    }
  }
  passOn(signal, info, context);
}

void install() {
  std::lock_guard lock(installMutex);
  if (installed) return;
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (::sigaction(SIGBUS, nullptr, &previous) != 0) return;
  installed = ::sigaction(SIGBUS, &action, nullptr) == 0;
}

}  // namespace

int guardMapping(void* address, std::size_t length) {
  install();
  for (std::size_t i = 0; i < kSlots; ++i) {
    uintptr_t empty = 0;
    Slot& slot = slots[i];
    if (!slot.start.compare_exchange_strong(empty, kTaken, std::memory_order_acquire)) continue;
    slot.length.store(length, std::memory_order_relaxed);
    slot.damaged.store(false, std::memory_order_relaxed);
    slot.start.store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void unguardMapping(int slot) {
  if (slot >= 0) slots[static_cast<std::size_t>(slot)].start.store(0, std::memory_order_release);
}

bool mappingDamaged(int slot) {
  return slot >= 0 && slots[static_cast<std::size_t>(slot)].damaged.load(std::memory_order_acquire);
}

}  // namespace quennet
