// The card interface: every kind of card (simulated, PCI board, remote) implements Card in a
// file of its own and lists itself once in kinds.cpp. Nothing else names a kind: numbering
// and the tools go through cardKinds and the hooks below.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quennet {

inline constexpr uint32_t kOutputOffset = 0;
inline constexpr uint32_t kInputOffset = 4;
inline constexpr uint32_t kRegisterCount = 8;
inline constexpr int kChannels = 12;  // inputs and outputs of the model, bits 0 to 11
inline constexpr uint32_t kChannelMask = (1u << kChannels) - 1;
inline constexpr std::size_t kNameMax = 255;  // bytes of a name, without its terminating zero
inline constexpr uint32_t kDefaultDeviceId = 0x0FC0;

constexpr bool isRegister(uint32_t offset) {
  return offset % 4 == 0 && offset < kRegisterCount * 4;
}

struct CardKind;

// What a card is: fixed for its life, built once by the card and handed out by reference.
struct CardIdentity {
  uint32_t deviceId = 0;
  std::string name;
  const CardKind* kind = nullptr;  // null only for a test's own card, which has no kind
  std::string place;  // where it lives ("0000:03:00.0"), escaped; empty when that says nothing
};

// What became of a word written to a card, for callers that can still tell someone.
struct Delivery {
  enum class State {
    kTaken,     // the card holds the word (or a later one)
    kPending,   // on its way; ask again with sequence
    kRefused,   // the card or device said no, or could not be reached when it was written
    kNoAnswer,  // the device did not answer the write; it may or may not hold the word
  };
  State state = State::kTaken;
  uint64_t sequence = 0;  // kPending: what to follow
  std::string why;        // kRefused, kNoAnswer: what went wrong
};

// One card, as the process first met it. A Card stays that card for the life of the process:
// when the card goes away (a replaced bank, a device that cannot be reached) its object
// reads 0 and refuses writes, and never serves another card in its place.
class Card {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Card() = default;

  virtual const CardIdentity& identity() const = 0;

  // Whether the card can be used now. Cheap: asked on every request of a server.
  virtual bool usable() = 0;
  // Why the card cannot be used now and what to do about it; empty when it can.
  virtual std::string fault() = 0;

  // The offset satisfies isRegister. A card that cannot be used reads 0 and writes nothing;
  // write returns whether the card took the word or, for a remote card, sends it.
  virtual uint32_t read(uint32_t offset) = 0;
  [[nodiscard]] virtual bool write(uint32_t offset, uint32_t value) = 0;

  // A write that can be followed to the card. Cards that take a word at once answer at once;
  // the others answer kPending, and follow() tells the rest.
  [[nodiscard]] virtual Delivery send(uint32_t offset, uint32_t value) {
    if (write(offset, value)) return {};
    std::string why = fault();
    return {Delivery::State::kRefused, 0, why.empty() ? "the write did not reach the card" : why};
  }
  // Switches the outputs of mask (bits 0 to 11 of offset 0) to their bits and no other, for
  // a writer that names the outputs it switches; followed as send. A card that holds the
  // whole word in one place reads it, changes those bits and writes it back.
  [[nodiscard]] virtual Delivery sendOutputs(uint32_t mask, uint32_t bits) {
    const uint32_t word = read(kOutputOffset);
    return send(kOutputOffset, (word & ~mask) | (bits & mask));
  }
  // How the write of that sequence stands, waiting for it to settle until then at most.
  virtual Delivery follow(uint64_t /*sequence*/, Clock::time_point /*then*/) { return {}; }
};

// What keeps the cards of a kind from being found as they were set up.
struct SetupFaults {
  // Cards may be missing or numbered otherwise because of these (a table or a bank that is
  // there and cannot be read): a listing fails on them, and no card is used meanwhile.
  std::vector<std::string> faults;
  // Told, not failed on: lines of a table that were skipped.
  std::vector<std::string> notes;
};

// A kind of card: how many there are and which is which. The kinds take the card numbers in
// the order kinds.cpp lists them, each its own cards from 0 to count() - 1.
struct CardKind {
  const char* name;  // "simulated", "pci", "modbus", as the tool shows it
  // The number of cards of this kind now. Called on every call, so it must be cheap.
  int32_t (*count)();
  // The card at index (0 to count() - 1), or null when there is none. The same card gives
  // the same object.
  Card* (*card)(int32_t index);
  // Forget what was found, so the next call looks again. Runs while other threads call
  // (a server's reload): what was found is handed to retireCards (numbering.h), never
  // destroyed here. May be null.
  void (*forget)();
  // A card of this kind that cannot be reached may come back by itself (a device on the
  // network): a watcher waits for it rather than giving up.
  bool comesBack = false;
  // What keeps this kind's cards from being found as set up, each a whole message that names
  // its file ("/etc/quennet/cards.conf:3: bad BAR '9' (0 to 5)"). Looks no further than
  // count() does and contacts no device, so it is cheap enough before every command. Two
  // kinds that read one source (the board table) may both tell its faults; each is told
  // once. May be null: nothing keeps the kind's cards from being found.
  SetupFaults (*setupFaults)() = nullptr;
};

// Whether a card that cannot be reached may come back by itself; a card without a kind
// (a test's own) does not.
inline bool comesBack(const Card& card) { return card.identity().kind && card.identity().kind->comesBack; }

// The kind's name as the tool shows it ("simulated"); empty for a card without a kind.
inline const char* kindName(const CardIdentity& identity) { return identity.kind ? identity.kind->name : ""; }
inline const char* kindName(const Card& card) { return kindName(card.identity()); }

// The kinds, in numbering order, ended by a null; defined in kinds.cpp.
extern const CardKind* const cardKinds[];

}  // namespace quennet
