// Simulated cards: the records of the bank file, as a kind of card.
#pragma once

#include <string>

#include "card.h"

namespace quennet {

extern const CardKind simulatedKind;

// Why the bank holds no cards for the library although it is there ("BANK: truncated", an
// unsafe folder); empty when it is fine or missing.
std::string simulatedBankFault();

}  // namespace quennet
