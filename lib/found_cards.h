// The cards of a kind that are found once per process (boards, remote cards): made at first
// use, never destroyed, since calls may still arrive from other threads while the process
// exits; forgotten by a reload (renewCards) and by tests (lookAgain).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "card.h"
#include "numbering.h"

namespace quennet {

template <typename CardType>
class FoundCards {
 public:
  using List = std::vector<std::unique_ptr<CardType>>;

  // find makes the cards; it may throw (out of memory).
  explicit constexpr FoundCards(List (*find)()) : find_(find) {}

  // The cards, found at the first call. Out of memory, none for now and another look later.
  const List& get() {
    if (const List* found = found_.load(std::memory_order_acquire)) return *found;
    std::lock_guard lock(mutex_);
    if (const List* found = found_.load(std::memory_order_acquire)) return *found;
    try {
      auto made = std::make_unique<List>(find_());
      found_.store(made.get(), std::memory_order_release);
      return *made.release();
    } catch (...) {
      static const List none;
      return none;
    }
  }

  // The cards if they were found, else null; never looks.
  const List* ifFound() const { return found_.load(std::memory_order_acquire); }

  int32_t count() { return static_cast<int32_t>(get().size()); }

  Card* at(int32_t index) {
    const List& found = get();
    return index >= 0 && index < static_cast<int32_t>(found.size())
               ? found[static_cast<std::size_t>(index)].get()
               : nullptr;
  }

  // Forgets the cards, so the next call looks again. They are retired, not destroyed:
  // another thread may still be using one.
  void forget() {
    std::lock_guard lock(mutex_);
    retireCards(std::shared_ptr<const List>(found_.exchange(nullptr)));
  }

 private:
  List (*const find_)();
  std::atomic<List*> found_{nullptr};
  std::mutex mutex_;
};

}  // namespace quennet
