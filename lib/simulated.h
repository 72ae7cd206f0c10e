// Simulated cards: the records of the bank file, as a kind of card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "card.h"

namespace quennet {

extern const CardKind simulatedKind;

// Why the bank holds no cards for the library although it is there ("BANK: truncated", an
// unsafe folder), or which of its cards cannot be read; empty when it is fine or missing.
std::string simulatedBankFault();

// How often a simulated card was read and written, over every process that used it.
struct SimulatedCounters {
  uint64_t reads = 0, writes = 0;
};

// The counters of a simulated card still in the bank; none for any other card.
std::optional<SimulatedCounters> simulatedCounters(const Card& card);

}  // namespace quennet
