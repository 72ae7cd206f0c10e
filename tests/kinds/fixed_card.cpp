// A kind of card made for this test alone: one card that reads one fixed word at every
// register and takes no writes. It shows that a kind is one file and one line in the table.
#include "card.h"

namespace quennet {
namespace {

class FixedCard final : public Card {
 public:
  CardDescription describe() const override { return {0x0FC0, "Fixed word", "fixed", "here", {}}; }
  uint32_t read(uint32_t) override { return 0x00000A5A; }
  bool write(uint32_t, uint32_t) override { return false; }
};

int32_t count() { return 1; }

Card* card(int32_t index) {
  static FixedCard fixed;
  return index == 0 ? &fixed : nullptr;
}

}  // namespace

extern const CardKind fixedKind{"fixed", count, card, nullptr};

}  // namespace quennet
