#include "table.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "posix.h"

namespace quennet {
namespace {

constexpr int kBarCount = 6;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The fault of a table line, empty when model was filled.
std::string parseModel(std::string_view line, BoardModel& model) {
  const std::string_view ids = takeField(line);
  const std::size_t colon = ids.find(':');
  if (colon == std::string_view::npos || colon > 4 || ids.size() - colon - 1 > 4 ||
      !parseWhole(ids.substr(0, colon), model.vendor, 16) ||
      !parseWhole(ids.substr(colon + 1), model.device, 16))
    return "bad vendor:device '" + std::string(ids) + "'";

  const std::string_view place = takeField(line);
  if (place.empty()) return "no BAR";
  const std::size_t plus = place.find('+');
  const std::string_view bar = place.substr(0, plus);
  if (!parseWhole(bar, model.bar, 10) || bar.size() != 1 || model.bar >= kBarCount)
    return "bad BAR '" + std::string(bar) + "'";
  if (plus != std::string_view::npos) {
    const std::string_view offset = place.substr(plus + 1);
    if (!parseNumber(offset, model.offset)) return "bad offset '" + std::string(offset) + "'";
    // Registers are read and written as aligned 32-bit words.
    if (model.offset % 4 != 0)
      return "bad offset '" + std::string(offset) + "' (not a multiple of 4)";
  }

  const std::string_view id = takeField(line);
  if (id.empty()) return "no device id";
  if (!parseNumber(id, model.deviceId)) return "bad device id '" + std::string(id) + "'";

  model.name = trim(line);
  if (model.name.empty()) return "no name";
  return {};
}

std::mutex tableMutex;
std::unique_ptr<const BoardTable> table;

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view takeField(std::string_view& line) {
  line = trim(line);
  std::size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

BoardTable parseBoardTable(std::string_view text, const std::string& path) {
  BoardTable table;
  int number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = trim(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    BoardModel model;
    if (std::string fault = parseModel(line, model); !fault.empty())
      table.faults.push_back(path + ":" + std::to_string(number) + ": " + fault);
    else
      table.models.push_back(std::move(model));
  }
  return table;
}

std::string boardTablePath(bool* named) {
  const char* path = std::getenv("QUENNET_CONFIG");
  const bool given = path && *path;
  if (named) *named = given;
  return given ? path : "/etc/quennet/cards.conf";
}

BoardTable readBoardTable(const std::string& path, bool named) {
  std::string text;
  if (const int error = readFile(path, text); error != 0) {
    BoardTable none;
    if (error != ENOENT || named) none.error = describeError(path, error);
    return none;
  }
  return parseBoardTable(text, path);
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
