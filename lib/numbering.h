// Card numbering: the one place that maps a card number to a card. The kinds of card take
// the numbers in the order kinds.cpp lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

// What the kinds forgot (cards, a board table), kept alive for the threads still using it.
using RetiredCards = std::vector<std::shared_ptr<const void>>;

// Called by a kind's forget with what it forgot: destroyed by lookAgain, or handed to
// whoever renews the cards.
void retireCards(std::shared_ptr<const void> forgotten);

// The reload (quennet serve's SIGHUP): takes up the cards afresh while other threads go on
// calling. Every number binds to the card it means now at its next use, and each kind looks
// again, reading its environment and files afresh (the bank's place, the board table), so
// a program must not change its environment meanwhile. Nothing is destroyed here:
// the cards found before are handed back, and letting go of them (a remote card waits for
// its request in flight) is the caller's, once no thread uses them.
RetiredCards renewCards();

}  // namespace quennet
