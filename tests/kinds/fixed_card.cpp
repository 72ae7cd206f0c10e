// A kind of card made for this test alone: one card that reads one fixed word at every
// register and takes no writes. It shows that a kind is one file and one line in the table,
// and that a kind's own setup faults reach the tool: $FIXED_KIND_FAULT is one that fails a
// listing, $FIXED_KIND_NOTE one that is only told.
#include <cstdlib>

#include "card.h"

namespace quennet {

extern const CardKind fixedKind;

namespace {

class FixedCard final : public Card {
 public:
  const CardIdentity& identity() const override { return identity_; }
  bool usable() override { return true; }
  std::string fault() override { return {}; }
  uint32_t read(uint32_t) override { return 0x00000A5A; }
  bool write(uint32_t, uint32_t) override { return false; }

 private:
  const CardIdentity identity_{0x0FC0, "Fixed word", &fixedKind, "here"};
};

int32_t count() { return 1; }

SetupFaults setupFaults() {
  SetupFaults found;
  if (const char* fault = std::getenv("FIXED_KIND_FAULT")) found.faults.push_back(fault);
  if (const char* note = std::getenv("FIXED_KIND_NOTE")) found.notes.push_back(note);
  return found;
}

Card* card(int32_t index) {
  static FixedCard fixed;
  return index == 0 ? &fixed : nullptr;
}

}  // namespace

const CardKind fixedKind{
    .name = "fixed", .count = count, .card = card, .forget = nullptr, .setupFaults = setupFaults};

}  // namespace quennet
