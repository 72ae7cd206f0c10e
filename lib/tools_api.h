// What the quennet tool, the rig code and the Python package may use of the library's inside:
// the cards and their identities, what keeps them from being found, the bank's operations
// and the text and file helpers. They include this header and no other of lib/, and name no
// kind of card: a new kind needs no change there.
//
// What they may rely on:
// - Every call here may run on any thread while others call, but lookAgain (numbering.h),
//   which is for tests with no other thread calling. A reload is renewCards.
// - The threads the library starts block every signal: a program's own way of taking signals
//   (a handler with a mask, a signalfd) gets them all, whenever it sets itself up.
// - The library's globals (cards, banks, the board table) are never destroyed: calls may
//   still arrive from other threads while the process exits.
// - Faults come as Result (result.h), each a whole message for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "card.h"
#include "numbering.h"
#include "posix.h"
#include "result.h"
#include "text.h"

namespace quennet {

// What keeps the cards of every kind from being found as set up, in the order of the kinds,
// each message once.
SetupFaults setupFaults();

// --- the bank of simulated cards

// Whether a card may have this name: not empty, at most kNameMax bytes.
Result<void> checkCardName(std::string_view name);

// Appends a card to the bank, making its folder and the bank when missing; gives the card's
// number as a new process numbers it.
Result<int32_t> addBankCard(uint32_t deviceId, bool loopback, std::string_view name);

// Removes the bank, if the file there is one; anything else at its place is left, with a fault.
Result<void> removeBankFile();

// How often a card of the bank was read and written, over every process that used it.
struct BankCounters {
  uint64_t reads = 0, writes = 0;
};
// Those of a card still in the bank; none for a card of any other kind.
std::optional<BankCounters> bankCounters(const Card& card);

}  // namespace quennet
