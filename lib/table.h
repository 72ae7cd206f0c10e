// The administrator's table of cards: $QUENNET_CONFIG, else /etc/quennet/cards.conf. A line
// names a model of PCI board (which devices are boards and where their registers are), or,
// when its first field begins with "modbus:", one remote card: a Modbus TCP device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "card.h"
#include "result.h"

namespace quennet {

struct BoardModel {
  uint16_t vendor = 0;
  uint16_t device = 0;
  int bar = 0;
  uint64_t offset = 0;  // byte of register 0 inside the BAR
  uint32_t deviceId = 0;
  std::string name;
};

inline constexpr std::size_t kHostMax = 255;

// Where a Modbus TCP device is and where its 12 discrete inputs and 12 coils start.
struct ModbusDevice {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  uint16_t port = 502;
  int unit = 1;
  uint16_t firstInput = 0;
  uint16_t firstCoil = 0;
};

struct RemoteCardLine {
  ModbusDevice device;
  uint32_t deviceId = 0;
  std::string name;
};

struct BoardTable {
  std::vector<BoardModel> models;
  std::vector<RemoteCardLine> remotes;  // in table order
  std::vector<std::string> faults;  // "PATH:LINE: bad BAR 'x'", one for each line skipped
};

// Parses the text of a table; path only names the lines in faults.
BoardTable parseBoardTable(std::string_view text, const std::string& path);

struct TablePath {
  std::string path;
  bool named = false;  // by the user
};

// $QUENNET_CONFIG, else /etc/quennet/cards.conf.
TablePath boardTablePath();

// Reads and parses the table at path. A missing table is an empty one, and no fault unless
// the user named it.
Result<BoardTable> readBoardTable(const std::string& path, bool named);

// The table of this process, read once at its first use; an empty one when it cannot be read.
// Like every lazy global of the library it is never destroyed: calls may still arrive from
// other threads while the process exits.
const BoardTable& boardTable();

// A table that cannot be read, and its skipped lines: the setup faults of the kinds that read
// the table (CardKind::setupFaults).
SetupFaults boardTableFaults();

// Reads the table again at the next use. The old table is retired (retireCards), not
// destroyed, so a thread still reading it may go on; the kinds that read the table forget it
// with their cards.
void forgetBoardTable();

}  // namespace quennet
