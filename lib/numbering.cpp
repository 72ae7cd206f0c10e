#include "numbering.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace quennet {
namespace {

// Numbers bound to their cards. Numbers beyond it are looked up at every call; no machine
// has that many cards.
constexpr int32_t kBindable = 1024;
std::array<std::atomic<Card*>, kBindable> bound{};
// Renewals so far: a number bound to a card found before the last one is bound again.
std::atomic<uint64_t> renewals{0};

// Never destroyed: calls may still arrive from other threads while the process exits.
std::mutex& retiredMutex = *new std::mutex;
RetiredCards& retired = *new RetiredCards;

Card* lookUp(int32_t number) {
  int32_t index = number;
  for (const CardKind* const* kind = cardKinds; *kind; ++kind) {
    const int32_t count = (*kind)->count();
    if (index < count) return (*kind)->card(index);
    index -= count;
  }
  return nullptr;
}

}  // namespace

int32_t cardCount() {
  int64_t count = 0;
  for (const CardKind* const* kind = cardKinds; *kind; ++kind) count += (*kind)->count();
  return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
}

Card* findCard(int32_t number) {
  if (number < 0) return nullptr;
  if (number >= kBindable) return lookUp(number);
  auto& slot = bound[static_cast<std::size_t>(number)];
  if (Card* card = slot.load(std::memory_order_acquire)) return card;
  for (;;) {
    const uint64_t renewal = renewals.load();
    Card* card = lookUp(number);
    if (!card) return nullptr;
    // Two threads binding the same number at once both keep the first card bound.
    Card* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, card)) return expected;
    if (renewals.load() == renewal) return card;
    // A renewal came between the look and the binding: the card may be one found before it.
    slot.compare_exchange_strong(card, nullptr);
  }
}

int32_t cardNumber(const CardKind& kind, int32_t index) {
  int32_t first = 0;
  for (const CardKind* const* other = cardKinds; *other && *other != &kind; ++other)
    first += (*other)->count();
  return first + index;
}

void lookAgain() {
  for (auto& slot : bound) slot.store(nullptr, std::memory_order_relaxed);
  for (const CardKind* const* kind = cardKinds; *kind; ++kind)
    if ((*kind)->forget) (*kind)->forget();
  std::lock_guard lock(retiredMutex);
  retired.clear();
}

void retireCards(std::shared_ptr<const void> forgotten) {
  if (!forgotten) return;
  std::lock_guard lock(retiredMutex);
  try {
    retired.push_back(std::move(forgotten));
  } catch (...) {
    // Out of memory: kept for good rather than destroyed under another thread.
    if (auto* kept = new (std::nothrow) std::shared_ptr<const void>) *kept = std::move(forgotten);
  }
}

RetiredCards renewCards() {
  for (const CardKind* const* kind = cardKinds; *kind; ++kind)
    if ((*kind)->forget) (*kind)->forget();
  renewals.fetch_add(1);
  for (auto& slot : bound) slot.store(nullptr);
  std::lock_guard lock(retiredMutex);
  return std::exchange(retired, {});
}

}  // namespace quennet
