// Opening a card by number and writing to it with the card's answer: what the tool's
// commands and the Python package do alike before and after they touch a register.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools_api.h"

namespace quennet::cli {

// A device answers within a second; a write may first wait for a read in flight.
inline constexpr auto kWriteAnswerWait = std::chrono::milliseconds(2500);

// The card of that number; throws Failure when there is none or it cannot be used.
Card& requireCard(int32_t number);

// "simulated", "pci 0000:03:00.0"
std::string whereIs(const Card& card);

// "card 0 (simulated)", "card 3 (pci 0000:03:00.0)"
std::string describedCard(int32_t number, const Card& card);

// "card 0 (simulated): FAULT"
std::string cardFault(int32_t number, const Card& card, const std::string& fault);

// Writes the register and waits for the card to take the word (a remote device answers
// within kWriteAnswerWait). Throws Failure with the card's reason when it refused the word
// or never answered: such a write is no success.
void writeAndFollow(int32_t number, Card& card, uint32_t offset, uint32_t value);

// Switches the outputs in mask (bit k: output k) to the levels in levels and no other: reads
// the output word, changes those bits and writes it with writeAndFollow.
void switchOutputs(int32_t number, Card& card, uint32_t mask, uint32_t levels);

}  // namespace quennet::cli
