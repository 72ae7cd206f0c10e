// Card numbering: the one place that maps a card number to the backend that serves it.
// Real boards take the numbers 0 to B-1, in PCI address order; the simulated bank follows.
#pragma once

#include <cstdint>

#include "bank.h"
#include "boards.h"

namespace quennet {

// What a card number leads to; every pointer null when it is no card.
struct CardSlot {
  CardRecord* simulated = nullptr;
  const Board* board = nullptr;  // also set for a board that could not be opened
};

int32_t cardCount();
CardSlot findCard(int32_t card);

// The card number of the simulated card at index in the bank.
int32_t simulatedCardNumber(int32_t index);

// Forgets when the bank was last looked at, so the next call looks again at once
// (the bank is otherwise looked at again at most every 100 ms).
void lookAgainAtBank();

// The boards and what stood in the way of finding them, looked for once per process.
const Boards& boards();

// For tests: looks for the boards again at the next call. No other thread may be calling.
void lookAgainForBoards();

}  // namespace quennet
