#include "simulated.h"

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bank.h"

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

  // What was wrong with the bank at the last look; empty when it was fine or missing.
  std::string fault() {
    get();
    std::lock_guard lock(mutex_);
    return fault_;
  }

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
    fault_.clear();
    const BankLocation location = bankLocation();
    if (location.sharedTmp) {
      fault_ = privateFolderFault(location.folder);
      if (!fault_.empty()) return nullptr;
    }
    struct stat st;
    if (::stat(location.file.c_str(), &st) != 0) return nullptr;
    const Bank* current = current_.load(std::memory_order_relaxed);
    if (current && current->device() == st.st_dev && current->inode() == st.st_ino) return current;
    Bank::Opened opened = Bank::open(location.file);
    if (!opened.bank) {
      fault_ = std::move(opened.fault);
      return nullptr;
    }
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
  std::mutex mutex_;  // guards what follows
  std::vector<std::unique_ptr<Bank>> kept_;
  std::string fault_;
};

// Never destroyed: calls may still arrive from other threads while the process exits.
SimulatedBank& simulatedBank() {
  static auto* bank = new SimulatedBank;
  return *bank;
}

// The record at a place in the bank.
class SimulatedCard final : public Card {
 public:
  explicit SimulatedCard(int32_t index) : index_(index) {}

  CardDescription describe() const override {
    CardRecord* card = record();
    if (!card) return {0, {}, "simulated", {}, "no longer in the bank"};
    return {card->deviceId, std::string(card->name, strnlen(card->name, kNameMax)), "simulated", {}, {},
            true, readCount(*card), writeCount(*card)};
  }

  uint32_t read(uint32_t offset) override {
    CardRecord* card = record();
    return card ? readRegister(*card, offset) : 0;
  }

  bool write(uint32_t offset, uint32_t value) override {
    CardRecord* card = record();
    if (!card) return false;
    writeRegister(*card, offset, value);
    return true;
  }

 private:
  CardRecord* record() const {
    const Bank* bank = simulatedBank().get();
    return bank && index_ < bank->count() ? &bank->card(index_) : nullptr;
  }

  int32_t index_;
};

// One object per place, made at its first use and never destroyed.
std::array<std::atomic<SimulatedCard*>, kBankCapacity> cards{};
std::mutex cardsMutex;

int32_t count() {
  const Bank* bank = simulatedBank().get();
  return bank ? bank->count() : 0;
}

Card* card(int32_t index) {
  if (index < 0 || index >= count()) return nullptr;
  auto& slot = cards[static_cast<std::size_t>(index)];
  if (SimulatedCard* made = slot.load(std::memory_order_acquire)) return made;
  std::lock_guard lock(cardsMutex);
  if (!slot.load(std::memory_order_relaxed)) slot.store(new SimulatedCard(index), std::memory_order_release);
  return slot.load(std::memory_order_relaxed);
}

void forget() { simulatedBank().expire(); }

}  // namespace

const CardKind simulatedKind{"simulated", count, card, forget};

std::string simulatedBankFault() { return simulatedBank().fault(); }

}  // namespace quennet
