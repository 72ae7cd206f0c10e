// The quennet commands. Each is defined in a file of its own, with its options and how it
// parses them, and is one entry of the table in quennet.cpp.
#pragma once

#include <cstdint>

#include "cli.h"
#include "tools_api.h"

namespace quennet::cli {

extern const Command kListCommand, kGetCommand, kSetCommand, kReadCommand, kWriteCommand, kWatchCommand,
    kLinesCommand, kMonitorCommand, kRecordCommand, kPulseCommand, kServeCommand, kSimAddCommand, kSimStatsCommand,
    kSimResetCommand;

}  // namespace quennet::cli
