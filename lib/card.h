// The card interface: every kind of card (simulated, PCI board, ...) implements Card in a
// file of its own and lists itself once in kinds.cpp. Nothing else names a kind.
#pragma once

#include <cstdint>
#include <string>

namespace quennet {

inline constexpr uint32_t kOutputOffset = 0;
inline constexpr uint32_t kInputOffset = 4;
inline constexpr uint32_t kRegisterCount = 8;
inline constexpr std::size_t kNameMax = 255;  // bytes of a name, without its terminating zero
inline constexpr uint32_t kDefaultDeviceId = 0x0FC0;

constexpr bool isRegister(uint32_t offset) {
  return offset % 4 == 0 && offset < kRegisterCount * 4;
}

// What a card says of itself, for QueryCardInfo and for the tool.
struct CardDescription {
  uint32_t deviceId = 0;
  std::string name;
  std::string kind;   // "simulated", "pci", ...
  std::string place;  // where it lives ("0000:03:00.0"); empty when that says nothing
  std::string fault;  // why it cannot be used now; empty when it can
  bool counted = false;  // the card counts its accesses
  uint64_t reads = 0, writes = 0;
};

// One card, as the process first met it. A Card stays that card for the life of the process:
// when the card goes away (a replaced bank, a device that cannot be reached) its object
// reads 0 and refuses writes, and never serves another card in its place.
class Card {
 public:
  virtual ~Card() = default;

  // The description, with a fault when the card cannot be used now.
  virtual CardDescription describe() const = 0;

  // The offset satisfies isRegister. A card that cannot be used reads 0 and writes nothing;
  // write returns whether the word reached the card.
  virtual uint32_t read(uint32_t offset) = 0;
  [[nodiscard]] virtual bool write(uint32_t offset, uint32_t value) = 0;
};

// A kind of card: how many there are and which is which. The kinds take the card numbers in
// the order kinds.cpp lists them, each its own cards from 0 to count() - 1.
struct CardKind {
  const char* name;
  // The number of cards of this kind now. Called on every call, so it must be cheap.
  int32_t (*count)();
  // The card at index (0 to count() - 1), or null when there is none. The same card gives
  // the same object.
  Card* (*card)(int32_t index);
  // For tests: forget what was found, so the next call looks again. No other thread may be
  // calling. May be null.
  void (*forget)();
};

// The kinds, in numbering order, ended by a null; defined in kinds.cpp.
extern const CardKind* const cardKinds[];

}  // namespace quennet
