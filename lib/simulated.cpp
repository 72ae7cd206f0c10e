#include "simulated.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bank.h"
#include "clock.h"
#include "numbering.h"
#include "tools_api.h"

namespace quennet {
namespace {

constexpr int64_t kLookAgainNs = 100'000'000;
// Replaced banks whose addresses stay guarded: a bus error taken on the old file just before
// it was replaced by zeros may reach the handler only after that.
constexpr std::size_t kRetiredGuarded = 16;

// The bank as this process sees it, looked at again at most every 100 ms. Callers get a
// pointer without taking a lock, and may use it for any time after: a replaced bank is never
// unmapped nor destroyed, but retired (see Bank::retire). A process holds one mapping of a
// bank file however often the bank is replaced; each replacement leaves behind a small object
// and a few pages of address space that no memory backs.
class SimulatedBank {
 public:
  const Bank* get() {
    if (coarseNow() >= nextLook_.load(std::memory_order_relaxed)) look();
    return current_.load(std::memory_order_acquire);
  }

  void expire() { nextLook_.store(0, std::memory_order_relaxed); }

  // What was wrong with the bank at the last look, or which of its cards cannot be read;
  // empty when it was fine or missing.
  std::string fault() {
    get();
    std::lock_guard lock(mutex_);
    return fault_;
  }

 private:
  void look() {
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
      if (std::unique_ptr<Bank>* next = find()) {
        if (retired_.size() == retired_.capacity()) retired_.reserve(retired_.size() * 2 + kRetiredGuarded);
        current_.store(next->get(), std::memory_order_release);
        if (held_) retire(std::move(held_));
        held_ = std::move(*next);
      }
    } catch (...) {
      // Out of memory while opening: keep the bank we have and try again later.
    }
    nextLook_.store(now + kLookAgainNs, std::memory_order_relaxed);
    looked_.store(true, std::memory_order_release);
  }

  // With room for one more in retired_.
  void retire(std::unique_ptr<Bank> bank) {
    bank->retire();
    retired_.push_back(std::move(bank));
    if (retired_.size() - guarded_ > kRetiredGuarded) retired_[guarded_++]->unguard();
  }

  // The bank to use from now on (null: none), or null when the one held is still right:
  // still the file at the bank's place, and not shrunk under its mapping.
  std::unique_ptr<Bank>* find() {
    fault_.clear();
    next_.reset();
    const BankLocation location = bankLocation();
    if (Result<void> folder = checkPrivateFolder(location.folder); !folder) {
      fault_ = folder.fault();
      return &next_;
    }
    struct stat st;
    if (::stat(location.file.c_str(), &st) != 0) return &next_;
    // A mapping that lost a page is mapped again; the card objects hold the file's
    // identity, not the mapping, so they carry on with the new one.
    // A file of another size is no bank now, though the pages still mapped may read well.
    auto same = [&st](const std::unique_ptr<Bank>& bank) {
      return bank && bank->device() == st.st_dev && bank->inode() == st.st_ino && !bank->damaged() &&
             !bank->retired() && st.st_size == sizeof(BankFile);
    };
    if (same(held_)) {
      fault_ = unreadableFault(*held_, location.file);
      return nullptr;
    }
    Result<std::unique_ptr<Bank>> opened = Bank::open(location.file);
    if (!opened) {
      fault_ = opened.fault();
      return &next_;
    }
    next_ = std::move(*opened);
    if (next_) fault_ = unreadableFault(*next_, location.file);
    return &next_;
  }

  // "BANK: cards 13 and 14 cannot be read ...", naming them as a new process numbers them;
  // empty when every card can be read.
  static std::string unreadableFault(const Bank& bank, const std::string& path) {
    std::vector<int32_t> numbers;
    for (int32_t index = 0; index < bank.count(); ++index)
      if (!bank.readable(index)) numbers.push_back(cardNumber(simulatedKind, index));
    if (numbers.empty()) return {};
    std::string named = numbers.size() == 1 ? "card " : "cards ";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (i > 0) named += i + 1 == numbers.size() ? " and " : ", ";
      named += std::to_string(numbers[i]);
    }
    return path + ": " + named + " cannot be read: " + (numbers.size() == 1 ? "its record lies" : "their records lie") +
           " in a hole of the file, as a full file system leaves it";
  }

  std::atomic<const Bank*> current_{nullptr};
  std::atomic<int64_t> nextLook_{0};
  std::atomic<bool> looked_{false};
  std::mutex mutex_;  // guards what follows
  std::unique_ptr<Bank> held_;  // the current bank
  std::unique_ptr<Bank> next_;
  std::vector<std::unique_ptr<Bank>> retired_;  // every bank replaced, kept for good
  std::size_t guarded_ = 0;                      // the retired banks from here on are still guarded
  std::string fault_;
};

// Never destroyed: calls may still arrive from other threads while the process exits.
SimulatedBank& simulatedBank() {
  static auto* bank = new SimulatedBank;
  return *bank;
}

// A record of the bank file, known by the file, its place in it, its device id and name.
// When the bank there no longer holds that record (another file, another card, not a bank
// now), the card reads 0 and takes no writes; it comes back if the record does.
class SimulatedCard final : public Card {
 public:
  SimulatedCard(const Bank& bank, int32_t index)
      : device_(bank.device()), inode_(bank.inode()), index_(index),
        identity_{bank.card(index).deviceId,
                  std::string(bank.card(index).name, strnlen(bank.card(index).name, kNameMax)),
                  &simulatedKind, {}} {}

  bool isAt(const Bank& bank, int32_t index) const { return index == index_ && holds(bank); }

  const CardIdentity& identity() const override { return identity_; }
  bool usable() override { return record() != nullptr; }
  std::string fault() override { return usable() ? std::string() : "no longer in the bank"; }

  std::optional<BankCounters> counters() const {
    CardRecord* card = record();
    if (!card) return std::nullopt;
    return BankCounters{readCount(*card), writeCount(*card)};
  }

  uint32_t read(uint32_t offset) override {
    CardRecord* card = record();
    return card ? readRegister(*card, offset) : 0;
  }

  bool write(uint32_t offset, uint32_t value) override {
    const Bank* bank = simulatedBank().get();
    if (!bank || !holds(*bank)) return false;
    writeRegister(bank->card(index_), offset, value);
    // Shrunk under the write: the word went to a page of zeros, not to the card. Marked
    // retired by now: the bank was being removed when the word landed, or before.
    return !bank->damaged() && !bank->retired();
  }

 private:
  bool holds(const Bank& bank) const {
    if (bank.device() != device_ || bank.inode() != inode_ || !bank.valid() || index_ >= bank.count() ||
        !bank.readable(index_))
      return false;
    const CardRecord& card = bank.card(index_);
    const std::string& name = identity_.name;
    return card.deviceId == identity_.deviceId && strnlen(card.name, kNameMax) == name.size() &&
           std::memcmp(card.name, name.data(), name.size()) == 0;
  }

  CardRecord* record() const {
    const Bank* bank = simulatedBank().get();
    return bank && holds(*bank) ? &bank->card(index_) : nullptr;
  }

  const dev_t device_;
  const ino_t inode_;
  const int32_t index_;
  const CardIdentity identity_;
};

// The card last made for each place, and every card made: a card is destroyed only when the
// process forgets every card (tests), since a number may be bound to it.
std::array<std::atomic<SimulatedCard*>, kBankCapacity> cards{};
std::mutex cardsMutex;
// Never destroyed: calls may still arrive from other threads while the process exits.
std::vector<std::unique_ptr<SimulatedCard>>& made = *new std::vector<std::unique_ptr<SimulatedCard>>;

int32_t count() {
  const Bank* bank = simulatedBank().get();
  return bank ? bank->count() : 0;
}

Card* card(int32_t index) {
  const Bank* bank = simulatedBank().get();
  if (!bank || index < 0 || index >= bank->count() || !bank->valid() || !bank->readable(index)) return nullptr;
  auto& slot = cards[static_cast<std::size_t>(index)];
  SimulatedCard* last = slot.load(std::memory_order_acquire);
  if (last && last->isAt(*bank, index)) return last;
  std::lock_guard lock(cardsMutex);
  last = slot.load(std::memory_order_relaxed);
  if (last && last->isAt(*bank, index)) return last;
  try {
    made.push_back(std::make_unique<SimulatedCard>(*bank, index));
  } catch (...) {
    return nullptr;  // out of memory
  }
  slot.store(made.back().get(), std::memory_order_release);
  return made.back().get();
}

void forget() {
  std::lock_guard lock(cardsMutex);
  for (auto& slot : cards) slot.store(nullptr, std::memory_order_relaxed);
  // Retired, not destroyed: another thread may still be using one.
  try {
    retireCards(std::make_shared<const std::vector<std::unique_ptr<SimulatedCard>>>(std::move(made)));
    made.clear();
  } catch (...) {
    // Out of memory: they stay made.
  }
  forgetBankLocation();
  simulatedBank().expire();
}

// A bank that is there and unusable would otherwise look like no simulated cards.
SetupFaults bankSetupFaults() {
  std::string fault = simulatedBank().fault();
  if (fault.empty()) return {};
  return {{std::move(fault)}, {}};
}

}  // namespace

const CardKind simulatedKind{
    .name = "simulated", .count = count, .card = card, .forget = forget, .setupFaults = bankSetupFaults};

std::optional<BankCounters> bankCounters(const Card& card) {
  const auto* simulated = dynamic_cast<const SimulatedCard*>(&card);
  return simulated ? simulated->counters() : std::nullopt;
}

}  // namespace quennet
