#include "table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "posix.h"
#include "text.h"

namespace quennet {
namespace {

constexpr int kBarCount = 6;
// A table names a few board models. Anything longer is not a table, and reading it whole
// would only cost memory; the lines shown of a file that is not a table would flood the screen.
constexpr std::size_t kTableMaxBytes = 64 * 1024;
constexpr std::size_t kFaultsShown = 5;
constexpr std::size_t kFieldShown = 32;

// A field of a bad line as a message shows it: escaped, and cut short.
std::string quoted(std::string_view field) {
  const bool cut = field.size() > kFieldShown;
  return "'" + escapeControls(field.substr(0, kFieldShown)) + (cut ? "...'" : "'");
}

// The last two fields of every line: the device id the library reports, and the name (the
// rest of the line). The fault, or empty.
std::string parseIdAndName(std::string_view line, uint32_t& deviceId, std::string& name) {
  const std::string_view id = takeField(line);
  if (id.empty()) return "no device id";
  if (!parseNumber(id, deviceId)) return "bad device id " + quoted(id);
  name = trim(line);
  if (name.empty()) return "no name";
  return {};
}

// The fault of a board model's line, empty when model was filled.
std::string parseModel(std::string_view line, BoardModel& model) {
  const std::string_view ids = takeField(line);
  const std::size_t colon = ids.find(':');
  if (colon == std::string_view::npos || colon > 4 || ids.size() - colon - 1 > 4 ||
      !parseWhole(ids.substr(0, colon), model.vendor, 16) ||
      !parseWhole(ids.substr(colon + 1), model.device, 16))
    return "bad vendor:device " + quoted(ids);

  const std::string_view place = takeField(line);
  if (place.empty()) return "no BAR";
  const std::size_t plus = place.find('+');
  const std::string_view bar = place.substr(0, plus);
  if (!parseWhole(bar, model.bar, 10) || bar.size() != 1 || model.bar >= kBarCount)
    return "bad BAR " + quoted(bar);
  if (plus != std::string_view::npos) {
    const std::string_view offset = place.substr(plus + 1);
    if (!parseNumber(offset, model.offset)) return "bad offset " + quoted(offset);
    // Registers are read and written as aligned 32-bit words.
    if (model.offset % 4 != 0) return "bad offset " + quoted(offset) + " (not a multiple of 4)";
  }

  return parseIdAndName(line, model.deviceId, model.name);
}

// "host", "host:port", "[v6]" or "[v6]:port" after "modbus:"; the fault, or empty.
std::string parseHost(std::string_view text, ModbusDevice& device) {
  const std::string bad = "bad host " + quoted(text);
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return bad + " (no closing bracket)";
    host = text.substr(1, close - 1);
    if (const std::string_view rest = text.substr(close + 1); !rest.empty()) {
      if (!rest.starts_with(':')) return bad;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos)
      return bad + " (write an IPv6 address in brackets)";
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return "no host";
  // No host name is longer (DNS allows 253), and the Modbus library would cut a longer one
  // and print about it.
  if (host.size() > kHostMax) return bad + " (longer than " + std::to_string(kHostMax) + " bytes)";
  if (port && (!parseWhole(*port, device.port) || device.port == 0)) return "bad port " + quoted(*port);
  device.host = host;
  return {};
}

// An address of the first of 12 inputs or coils: 12 addresses from it must fit in 16 bits.
bool parseFirstAddress(std::string_view text, uint16_t& address) {
  return parseNumber(text, address) && address <= 0xFFFF - 11;
}

// The fault of a remote card's line (first field "modbus:..."), empty when remote was filled.
std::string parseRemote(std::string_view line, RemoteCardLine& remote) {
  ModbusDevice& device = remote.device;
  const std::string_view place = takeField(line).substr(std::string_view("modbus:").size());
  if (std::string fault = parseHost(place, device); !fault.empty()) return fault;

  const std::string_view unitField = takeField(line);
  if (unitField.empty()) return "no unit";
  const std::size_t at = unitField.find('@');
  const std::string_view unit = unitField.substr(0, at);
  // Modbus TCP units: 0 to 247 as on a serial line, and 255.
  if (!parseWhole(unit, device.unit) || device.unit < 0 || (device.unit > 247 && device.unit != 255))
    return "bad unit " + quoted(unit) + " (0 to 247, or 255)";
  if (at != std::string_view::npos) {
    const std::string_view addresses = unitField.substr(at + 1);
    const std::size_t comma = addresses.find(',');
    if (comma == std::string_view::npos ||
        !parseFirstAddress(addresses.substr(0, comma), device.firstInput) ||
        !parseFirstAddress(addresses.substr(comma + 1), device.firstCoil))
      return "bad addresses " + quoted(addresses) + " (first discrete input,first coil; each 0 to 65524)";
  }

  return parseIdAndName(line, remote.deviceId, remote.name);
}

std::mutex tableMutex;
std::unique_ptr<const BoardTable> table;

}  // namespace

BoardTable parseBoardTable(std::string_view text, const std::string& path) {
  BoardTable table;
  int number = 0;
  std::size_t badLines = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = trim(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::string fault;
    if (line.starts_with("modbus:")) {
      RemoteCardLine remote;
      if (fault = parseRemote(line, remote); fault.empty()) table.remotes.push_back(std::move(remote));
    } else {
      BoardModel model;
      if (fault = parseModel(line, model); fault.empty()) table.models.push_back(std::move(model));
    }
    if (!fault.empty() && ++badLines <= kFaultsShown)
      table.faults.push_back(path + ":" + std::to_string(number) + ": " + fault);
  }
  if (badLines > kFaultsShown)
    table.faults.push_back(path + ": " + std::to_string(badLines - kFaultsShown) + " more bad lines");
  return table;
}

std::string boardTablePath(bool* named) {
  const char* path = std::getenv("QUENNET_CONFIG");
  const bool given = path && *path;
  if (named) *named = given;
  return given ? path : "/etc/quennet/cards.conf";
}

BoardTable readBoardTable(const std::string& path, bool named) {
  auto unread = [](std::string error) {
    BoardTable none;
    none.error = std::move(error);
    return none;
  };
  // Only a regular file: a FIFO would block every program at its first call, and a device
  // such as /dev/zero never ends. Looked at before it is opened, since opening a device can
  // act on it; opened without waiting, and looked at again in case it was replaced.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return unread(errno == ENOENT && !named ? std::string() : describeError(path, errno));
  if (!S_ISREG(st.st_mode)) return unread(path + ": not a regular file");
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return unread(describeError(path, errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unread(path + ": not a regular file");

  const Result<std::string> text = readAll(fd.get(), kTableMaxBytes + 1, path);
  if (!text) return unread(text.fault());
  if (text->size() > kTableMaxBytes)
    return unread(path + ": longer than " + std::to_string(kTableMaxBytes) + " bytes, too long for a board table");
  return parseBoardTable(*text, path);
}

const BoardTable& boardTable() {
  std::lock_guard lock(tableMutex);
  if (!table) {
    bool named = false;
    const std::string path = boardTablePath(&named);
    table = std::make_unique<const BoardTable>(readBoardTable(path, named));
  }
  return *table;
}

void forgetBoardTable() {
  std::lock_guard lock(tableMutex);
  table.reset();
}

}  // namespace quennet
