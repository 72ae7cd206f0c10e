#include "cards.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quennet {
namespace {

constexpr int64_t kLookAgainNs = 100'000'000;

// The coarse clock reads in a few nanoseconds, which keeps the per-call check cheap.
int64_t coarseNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The bank as this process sees it. Callers get a pointer without taking a lock; a bank
// that was replaced stays mapped for the life of the process, since a caller on another
// thread may still be reading it. Replacements are rare, so the few kept are cheap.
class SimulatedBank {
 public:
  const Bank* get() {
    if (coarseNow() >= nextLook_.load(std::memory_order_relaxed)) lookAgain();
    return current_.load(std::memory_order_acquire);
  }

  void expire() { nextLook_.store(0, std::memory_order_relaxed); }

 private:
  void lookAgain() {
    std::unique_lock lock(mutex_, std::defer_lock);
    // The first look must finish before anyone answers; later ones are skipped by
    // callers who find another thread already looking, and they use the current bank.
    if (looked_.load(std::memory_order_acquire)) {
      if (!lock.try_lock()) return;
    } else {
      lock.lock();
    }
    const int64_t now = coarseNow();
    if (looked_.load(std::memory_order_relaxed) && now < nextLook_.load(std::memory_order_relaxed))
      return;
    try {
      current_.store(find(), std::memory_order_release);
    } catch (...) {
      // Out of memory while opening: keep the bank we have and try again later.
    }
    nextLook_.store(now + kLookAgainNs, std::memory_order_relaxed);
    looked_.store(true, std::memory_order_release);
  }

  const Bank* find() {
    const BankLocation location = bankLocation();
    if (location.sharedTmp && !privateFolderFault(location.folder).empty()) return nullptr;
    struct stat st;
    if (::stat(location.file.c_str(), &st) != 0) return nullptr;
    const Bank* current = current_.load(std::memory_order_relaxed);
    if (current && current->device() == st.st_dev && current->inode() == st.st_ino) return current;
    Bank::Opened opened = Bank::open(location.file);
    if (!opened.bank) return nullptr;
    // A bank that went away and came back is the file we kept: its mapping still holds the
    // inode, so the number cannot belong to another file. Mapping it again would grow the
    // process each time the bank flickers.
    for (const auto& kept : kept_)
      if (kept->device() == opened.bank->device() && kept->inode() == opened.bank->inode())
        return kept.get();
    kept_.reserve(kept_.size() + 1);
    kept_.push_back(std::move(opened.bank));
    return kept_.back().get();
  }

  std::atomic<const Bank*> current_{nullptr};
  std::atomic<int64_t> nextLook_{0};
  std::atomic<bool> looked_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Bank>> kept_;
};

// Never destroyed: calls may still arrive from other threads while the process exits.
SimulatedBank& simulatedBank() {
  static auto* bank = new SimulatedBank;
  return *bank;
}

std::atomic<const Boards*> foundBoards{nullptr};
std::mutex boardsMutex;

// Boards are never destroyed: calls may still arrive from other threads while the process exits.
const Boards* findBoardsOnce() {
  std::lock_guard lock(boardsMutex);
  if (const Boards* found = foundBoards.load(std::memory_order_acquire)) return found;
  try {
    bool named = false;
    const std::string table = boardTablePath(&named);
    const Boards* found = new Boards(findBoards(sysfsRoot(), table, named));
    foundBoards.store(found, std::memory_order_release);
    return found;
  } catch (...) {
    // Out of memory: no boards for now, and another look at the next call.
    static const Boards none;
    return &none;
  }
}

int32_t boardCount() { return static_cast<int32_t>(boards().boards.size()); }

}  // namespace

int32_t cardCount() {
  const Bank* bank = simulatedBank().get();
  return boardCount() + (bank ? bank->count() : 0);
}

const Boards& boards() {
  const Boards* found = foundBoards.load(std::memory_order_acquire);
  return found ? *found : *findBoardsOnce();
}

void lookAgainForBoards() {
  std::lock_guard lock(boardsMutex);
  delete foundBoards.exchange(nullptr);
}

CardSlot findCard(int32_t card) {
  if (card < 0) return {};
  if (card < boardCount()) return {nullptr, &boards().boards[static_cast<std::size_t>(card)]};
  const int32_t index = card - boardCount();
  const Bank* bank = simulatedBank().get();
  if (!bank || index >= bank->count()) return {};
  return {&bank->card(index)};
}

int32_t simulatedCardNumber(int32_t index) { return boardCount() + index; }

void lookAgainAtBank() { simulatedBank().expire(); }

}  // namespace quennet
