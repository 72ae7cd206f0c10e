// The quennet commands. Each is defined in a file of its own, with its options and how it
// parses them, and is one entry of the table in quennet.cpp.
#pragma once

#include <cstdint>

#include "card.h"
#include "cli.h"

namespace quennet::cli {

extern const Command kListCommand, kGetCommand, kSetCommand, kReadCommand, kWriteCommand, kWatchCommand,
    kLinesCommand, kMonitorCommand, kRecordCommand, kPulseCommand, kServeCommand, kSimAddCommand, kSimStatsCommand,
    kSimResetCommand;

// The card of that number; throws Failure when there is none or it cannot be used.
Card& requireCard(int32_t number);

// "card 0 (simulated)", "card 3 (pci 0000:03:00.0)"
std::string describedCard(int32_t number, const Card& card);

// Writes the word and waits for the card's answer: a device on the network answers within a
// second, and a word it refused or never received is no success. Throws Failure.
void writeAndFollow(int32_t number, Card& card, uint32_t offset, uint32_t word);

}  // namespace quennet::cli
