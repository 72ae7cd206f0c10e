// Card numbering: the one place that maps a card number to a card. The kinds of card take
// the numbers in the order kinds.cpp lists them.
#pragma once

#include <cstdint>

#include "card.h"

namespace quennet {

// The number of cards of every kind now.
int32_t cardCount();

// The card a program means by a number, or null when there is none. The first use of a
// number binds it: later calls with that number get the same card for the life of the
// process, wherever the numbering has moved since.
Card* findCard(int32_t number);

// The number of the card at index among the cards of kind, as a new process would number it.
int32_t cardNumber(const CardKind& kind, int32_t index);

// For tests: forget every card and what each kind found, so the next call looks again.
// No other thread may be calling.
void lookAgain();

}  // namespace quennet
