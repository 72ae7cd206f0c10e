// Simulated cards: the records of the bank file, as a kind of card.
#pragma once

#include "card.h"

namespace quennet {

extern const CardKind simulatedKind;

}  // namespace quennet
