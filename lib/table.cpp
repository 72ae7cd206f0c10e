#include "table.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "numbering.h"
#include "posix.h"
#include "result.h"
#include "text.h"

namespace quennet {
namespace {

constexpr int kBarCount = 6;
// A table names a few board models. Anything longer is not a table, and reading it whole
// would only cost memory.
constexpr std::size_t kTableMaxBytes = 64 * 1024;

constexpr char kModelLine[] = "vendor:device  bar[+offset]  id  name";
constexpr char kRemoteLine[] = "modbus:host[:port]  unit[@di,coil]  id  name";

// A field where a smaller number belongs that reads as the device id of the next field: the
// line has a field too few, rather than a bad one.
bool looksLikeDeviceId(std::string_view field) {
  return (field.starts_with("0x") || field.starts_with("0X")) && parseNumber<uint32_t>(field);
}

struct IdAndName {
  uint32_t deviceId;
  std::string name;
};

// The last two fields of every line: the device id the library reports, and the name (the
// rest of the line).
Result<IdAndName> parseIdAndName(std::string_view line) {
  const std::string_view id = takeField(line);
  if (id.empty()) return Fault{"no device id"};
  const std::optional deviceId = parseNumber<uint32_t>(id);
  if (!deviceId) return Fault{"bad device id " + quotedField(id)};
  std::string name(trim(line));
  if (name.empty()) return Fault{"no name"};
  return IdAndName{*deviceId, std::move(name)};
}

// A board model's line.
Result<BoardModel> parseModel(std::string_view line) {
  BoardModel model;
  const std::string_view ids = takeField(line);
  const std::size_t colon = ids.find(':');
  const std::optional vendor = parseWhole<uint16_t>(ids.substr(0, colon), 16);
  const std::optional device = colon == std::string_view::npos ? std::nullopt : parseWhole<uint16_t>(ids.substr(colon + 1), 16);
  if (colon == std::string_view::npos || colon > 4 || ids.size() - colon - 1 > 4 || !vendor || !device)
    return Fault{"bad vendor:device " + quotedField(ids)};
  model.vendor = *vendor;
  model.device = *device;

  const std::string_view place = takeField(line);
  if (place.empty()) return Fault{"no BAR"};
  const std::size_t plus = place.find('+');
  const std::string_view bar = place.substr(0, plus);
  const std::optional barNumber = parseWhole<int>(bar, 10);
  if (!barNumber || bar.size() != 1 || *barNumber >= kBarCount) {
    if (looksLikeDeviceId(bar))
      return Fault{"no BAR: " + quotedField(bar) + " is a device id, so a field is missing (" + kModelLine + ")"};
    return Fault{"bad BAR " + quotedField(bar) + " (0 to 5)"};
  }
  model.bar = *barNumber;
  if (plus != std::string_view::npos) {
    const std::string_view offsetField = place.substr(plus + 1);
    const std::optional offset = parseNumber<uint64_t>(offsetField);
    if (!offset) return Fault{"bad offset " + quotedField(offsetField)};
    // Registers are read and written as aligned 32-bit words.
    if (*offset % 4 != 0) return Fault{"bad offset " + quotedField(offsetField) + " (not a multiple of 4)"};
    model.offset = *offset;
  }

  Result<IdAndName> idAndName = parseIdAndName(line);
  if (!idAndName) return Fault{idAndName.fault()};
  model.deviceId = idAndName->deviceId;
  model.name = std::move(idAndName->name);
  return model;
}

// "host", "host:port", "[v6]" or "[v6]:port" after "modbus:": a device there, the rest of it
// as by default.
Result<ModbusDevice> parseHost(std::string_view text) {
  const std::string bad = "bad host " + quotedField(text);
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Fault{bad + " (no closing bracket)"};
    host = text.substr(1, close - 1);
    if (const std::string_view rest = text.substr(close + 1); !rest.empty()) {
      if (!rest.starts_with(':')) return Fault{bad};
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos)
      return Fault{bad + " (write an IPv6 address in brackets)"};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return Fault{"no host"};
  // No host name is longer (DNS allows 253), and the Modbus library would cut a longer one
  // and print about it.
  if (host.size() > kHostMax) return Fault{bad + " (longer than " + std::to_string(kHostMax) + " bytes)"};
  ModbusDevice device;
  device.host = host;
  if (port) {
    const std::optional number = parseWhole<uint16_t>(*port);
    if (!number || *number == 0) return Fault{"bad port " + quotedField(*port)};
    device.port = *number;
  }
  return device;
}

// An address of the first of 12 inputs or coils: 12 addresses from it must fit in 16 bits.
std::optional<uint16_t> parseFirstAddress(std::string_view text) {
  const std::optional address = parseNumber<uint16_t>(text);
  return address && *address <= 0xFFFF - 11 ? address : std::nullopt;
}

// A remote card's line (first field "modbus:...").
Result<RemoteCardLine> parseRemote(std::string_view line) {
  Result<ModbusDevice> device = parseHost(takeField(line).substr(std::string_view("modbus:").size()));
  if (!device) return Fault{device.fault()};

  const std::string_view unitField = takeField(line);
  if (unitField.empty()) return Fault{"no unit"};
  const std::size_t at = unitField.find('@');
  const std::string_view unitText = unitField.substr(0, at);
  // Modbus TCP units: 0 to 247 as on a serial line, and 255.
  const std::optional unit = parseWhole<int>(unitText);
  if (!unit || *unit < 0 || (*unit > 247 && *unit != 255)) {
    if (at == std::string_view::npos && looksLikeDeviceId(unitText))
      return Fault{"no unit: " + quotedField(unitText) + " is a device id, so a field is missing (" + kRemoteLine + ")"};
    return Fault{"bad unit " + quotedField(unitText) + " (0 to 247, or 255)"};
  }
  device->unit = *unit;
  if (at != std::string_view::npos) {
    const std::string_view addresses = unitField.substr(at + 1);
    const std::size_t comma = addresses.find(',');
    const std::optional firstInput = parseFirstAddress(addresses.substr(0, comma));
    const std::optional firstCoil =
        comma == std::string_view::npos ? std::nullopt : parseFirstAddress(addresses.substr(comma + 1));
    if (!firstInput || !firstCoil)
      return Fault{"bad addresses " + quotedField(addresses) + " (first discrete input,first coil; each 0 to 65524)"};
    device->firstInput = *firstInput;
    device->firstCoil = *firstCoil;
  }

  Result<IdAndName> idAndName = parseIdAndName(line);
  if (!idAndName) return Fault{idAndName.fault()};
  return RemoteCardLine{std::move(*device), idAndName->deviceId, std::move(idAndName->name)};
}

// Never destroyed, as the tables it holds: calls may still arrive from other threads while
// the process exits.
std::mutex& tableMutex = *new std::mutex;
std::shared_ptr<const Result<BoardTable>>& table = *new std::shared_ptr<const Result<BoardTable>>;

const Result<BoardTable>& readTable() {
  std::lock_guard lock(tableMutex);
  if (!table) {
    const TablePath where = boardTablePath();
    table = std::make_shared<const Result<BoardTable>>(readBoardTable(where.path, where.named));
  }
  return *table;
}

}  // namespace

BoardTable parseBoardTable(std::string_view text, const std::string& path) {
  BoardTable table;
  table.faults = takeTableLines(text, path, "#", false, [&table](std::string_view line, int) {
    if (line.starts_with("modbus:")) {
      Result<RemoteCardLine> remote = parseRemote(line);
      if (!remote) return remote.fault();
      table.remotes.push_back(std::move(*remote));
    } else {
      Result<BoardModel> model = parseModel(line);
      if (!model) return model.fault();
      table.models.push_back(std::move(*model));
    }
    return std::string();
  });
  return table;
}

TablePath boardTablePath() {
  const char* path = std::getenv("QUENNET_CONFIG");
  if (path && *path) return {path, true};
  return {"/etc/quennet/cards.conf", false};
}

Result<BoardTable> readBoardTable(const std::string& path, bool named) {
  const Result<std::optional<std::string>> text = readSmallFile(path, kTableMaxBytes, "a board table");
  if (!text) return Fault{text.fault()};
  if (!*text) {
    if (named) return Fault{describeError(path, ENOENT)};
    return BoardTable{};
  }
  return parseBoardTable(**text, path);
}

const BoardTable& boardTable() {
  static const BoardTable none;
  const Result<BoardTable>& read = readTable();
  return read ? *read : none;
}

SetupFaults boardTableFaults() {
  const Result<BoardTable>& read = readTable();
  if (!read) return {{read.fault()}, {}};
  return {{}, read->faults};
}

void forgetBoardTable() {
  std::lock_guard lock(tableMutex);
  retireCards(std::exchange(table, nullptr));
}

}  // namespace quennet
