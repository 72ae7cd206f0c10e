/*
 * Turns the administrator's board table into boards found on the PCI bus and opened for register
 * access. parseBoardTable splits the text into lines and hands each to parseModel, keeping the
 * models and a fault for each line it skips. findBoards reads the table, walks
 * root/bus/pci/devices, matches each device's vendor and device IDs against the first model naming
 * them, sorts the matches by numeric PCI address and builds a Board for each. Board::open checks
 * the chosen BAR in the device's resource file, then keeps resourceN open for pread/pwrite (an I/O
 * BAR) or maps the span holding the registers (a memory BAR); read and write use whichever open
 * set.
 */
#include "boards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <tuple>
#include <utility>

namespace quennet {
namespace {

// The registers span eight 32-bit words (kRegisterCount in card.h), so 32 bytes past the model's
// offset must fit inside the BAR.
constexpr uint64_t kRegisterBytes = 32;
// Bits of the third field of a resource line; open wants exactly one of the two set.
constexpr uint64_t kResourceIo = 0x100;   // IORESOURCE_IO
constexpr uint64_t kResourceMem = 0x200;  // IORESOURCE_MEM
constexpr int kBarCount = 6;

std::string describe(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

// Fails on empty text, on characters left over and on a value that overflows Number; from_chars
// takes no sign, blank or "0x" prefix.
template <typename Number>
bool parseWhole(std::string_view text, Number& number, int base) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Decimal, or hexadecimal after 0x.
template <typename Number>
bool parseNumber(std::string_view text, Number& number) {
  // "0x" alone leaves empty text and fails.
  if (text.starts_with("0x") || text.starts_with("0X")) return parseWhole(text.substr(2), number, 16);
  return parseWhole(text, number, 10);
}

// A newline is not blank: callers split on newlines before trimming.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The next white-space separated field of line, removed from it.
std::string_view takeField(std::string_view& line) {
  line = trim(line);
  std::size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// The fault of a table line, empty when model was filled.
std::string parseModel(std::string_view line, BoardModel& model) {
  // "10ee:7021 2+0x100 0x0FC0 Relay card" gives vendor 0x10ee, device 0x7021, BAR 2, offset 0x100,
  // device id 0x0FC0 and name "Relay card".
  const std::string_view ids = takeField(line);
  const std::size_t colon = ids.find(':');
  if (colon == std::string_view::npos || colon > 4 || ids.size() - colon - 1 > 4 ||
      !parseWhole(ids.substr(0, colon), model.vendor, 16) ||
      !parseWhole(ids.substr(colon + 1), model.device, 16))
    return "bad vendor:device '" + std::string(ids) + "'";

  const std::string_view place = takeField(line);
  if (place.empty()) return "no BAR";
  const std::size_t plus = place.find('+');
  // With no '+' this is the whole field and offset keeps its default 0. The size check rejects
  // "02" and the range check rejects BARs 6 to 9.
  const std::string_view bar = place.substr(0, plus);
  if (!parseWhole(bar, model.bar, 10) || bar.size() != 1 || model.bar >= kBarCount)
    return "bad BAR '" + std::string(bar) + "'";
  if (plus != std::string_view::npos) {
    // "2+" leaves an empty offset, which fails as "bad offset ''".
    const std::string_view offset = place.substr(plus + 1);
    if (!parseNumber(offset, model.offset)) return "bad offset '" + std::string(offset) + "'";
    // Registers are read and written as aligned 32-bit words.
    if (model.offset % 4 != 0)
      return "bad offset '" + std::string(offset) + "' (not a multiple of 4)";
  }

  const std::string_view id = takeField(line);
  if (id.empty()) return "no device id";
  if (!parseNumber(id, model.deviceId)) return "bad device id '" + std::string(id) + "'";

  // The name is the rest of the line, inner blanks kept.
  model.name = trim(line);
  if (model.name.empty()) return "no name";
  return {};
}

// Reads a small file whole; returns 0 or the errno of the failure.
int readFile(const std::string& path, std::string& text) {
  // On a failed open text is left as it was; on a failed read it holds what was read before the
  // error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  text.clear();
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return error;
}

// A sysfs ID file holds "0x1a2b\n".
bool readId(const std::string& path, uint16_t& id) {
  std::string text;
  // Only the first line counts, trimmed; a value above 0xffff fails to fit uint16_t.
  return readFile(path, text) == 0 && parseNumber(trim(std::string_view(text).substr(0, text.find('\n'))), id);
}

using AddressKey = std::array<uint64_t, 4>;

// domain:bus:device.function, each hexadecimal; the domain may have more than four digits.
bool parseAddress(std::string_view address, AddressKey& key) {
  // Without a first colon the later searches start at npos and also give npos, so the dot test
  // rejects it. "0000:03:00.0" gives {0, 3, 0, 0}.
  const std::size_t first = address.find(':');
  const std::size_t second = address.find(':', first == std::string_view::npos ? first : first + 1);
  const std::size_t dot = address.find('.', second == std::string_view::npos ? second : second + 1);
  if (dot == std::string_view::npos) return false;
  return parseWhole(address.substr(0, first), key[0], 16) &&
         parseWhole(address.substr(first + 1, second - first - 1), key[1], 16) &&
         parseWhole(address.substr(second + 1, dot - second - 1), key[2], 16) &&
         parseWhole(address.substr(dot + 1), key[3], 16);
}

struct Resource {
  uint64_t start = 0, end = 0, flags = 0;
};

// Line bar of a device's resource file: "0x%016llx 0x%016llx 0x%016llx".
bool parseResource(const std::string& text, int bar, Resource& resource) {
  std::string_view rest = text;
  for (int line = 0; line < bar; ++line) {
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) return false;
    rest.remove_prefix(newline + 1);
  }
  rest = rest.substr(0, rest.find('\n'));
  const std::string_view start = takeField(rest), end = takeField(rest), flags = takeField(rest);
  return parseNumber(start, resource.start) && parseNumber(end, resource.end) &&
         parseNumber(flags, resource.flags);
}

}  // namespace

BoardTable parseBoardTable(std::string_view text, const std::string& path) {
  BoardTable table;
  // Every line is counted, blank and comment lines too, so faults carry the file's own line
  // numbers.
  int number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = trim(text.substr(0, newline));
    // A trailing newline empties text, so no empty line is counted after it.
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

Board::Board(std::string address, const BoardModel& model)
    : address_(std::move(address)), name_(model.name + " " + address_), deviceId_(model.deviceId) {}

Board::Board(Board&& other) noexcept
    : address_(std::move(other.address_)),
      name_(std::move(other.name_)),
      deviceId_(other.deviceId_),
      fault_(std::move(other.fault_)),
      fd_(std::exchange(other.fd_, -1)),
      ioBase_(other.ioBase_),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(other.mappingLength_),
      words_(std::exchange(other.words_, nullptr)) {}

Board::~Board() {
  if (mapping_) ::munmap(mapping_, mappingLength_);
  if (fd_ >= 0) ::close(fd_);
}

// Each failure sets fault_ and leaves fd_ and words_ unset, so isOpen() stays false.
void Board::open(const std::string& root, const BoardModel& model) {
  const std::string folder = root + "/bus/pci/devices/" + address_;
  const std::string bar = "BAR " + std::to_string(model.bar);
  std::string text;
  if (int error = readFile(folder + "/resource", text); error != 0) {
    fault_ = "cannot read " + describe(folder + "/resource", error);
    return;
  }
  Resource resource;
  if (!parseResource(text, model.bar, resource)) {
    fault_ = folder + "/resource: no line for " + bar;
    return;
  }
  const bool io = resource.flags & kResourceIo, memory = resource.flags & kResourceMem;
  // Start and end both 0 means no address was assigned; io == memory rejects a BAR with both flags
  // or neither.
  if ((resource.start == 0 && resource.end == 0) || resource.end < resource.start || io == memory) {
    fault_ = bar + " is not assigned; check the BAR in the board table against lspci -v";
    return;
  }
  // Start 0xfe000000 and end 0xfe000fff give 4096 bytes; offset 0x100 leaves 3840, enough for 32.
  // The test subtracts rather than adding offset + 32, which could overflow.
  const uint64_t size = resource.end - resource.start + 1;
  if (size < model.offset || size - model.offset < kRegisterBytes) {
    fault_ = bar + " holds " + std::to_string(size) + " bytes, too few for the registers at offset " +
             std::to_string(model.offset) + "; check the board table";
    return;
  }

  const std::string file = folder + "/resource" + std::to_string(model.bar);
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    fault_ = "cannot open " + describe(file, error);
    if (error == EACCES || error == EPERM) fault_ += "; see the udev rule in the README";
    return;
  }
  // The descriptor is kept: read and write reach register 0 at this file offset.
  if (io) {
    fd_ = fd;
    ioBase_ = static_cast<off_t>(model.offset);
    return;
  }

  // Touching a mapping beyond the end of its file would kill the process.
  struct stat st;
  // Checked only when fstat succeeds and reports a regular file; the earlier size check keeps
  // offset + 32 from overflowing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) < model.offset + kRegisterBytes) {
    fault_ = file + ": shorter than " + bar + " (" + std::to_string(size) + " bytes)";
    ::close(fd);
    return;
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned file offset: with 4096-byte pages and offset 0x1010, first is
  // 0x1000, length 0x10 + 32 = 48 and register 0 sits 0x10 into the mapping.
  const uint64_t first = model.offset / page * page;
  const std::size_t length = static_cast<std::size_t>(model.offset - first + kRegisterBytes);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(first));
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) {
    fault_ = "cannot map " + describe(file, error);
    if (error == EPERM) fault_ += "; the kernel may be locked down (see /sys/kernel/security/lockdown)";
    return;
  }
  mapping_ = mapping;
  mappingLength_ = length;
  words_ = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(mapping) + (model.offset - first));
}

uint32_t Board::read(uint32_t offset) const {
  // offset is in bytes and words_ counts 32-bit words, so offset 4 is words_[1].
  if (words_) return words_[offset / 4];
  uint32_t value = 0;
  if (fd_ >= 0) {
    ssize_t got;
    do got = ::pread(fd_, &value, sizeof value, ioBase_ + offset);
    while (got < 0 && errno == EINTR);
    // A short or failed pread reads as 0, as a board that is not open does.
    if (got != sizeof value) return 0;
  }
  return value;
}

bool Board::write(uint32_t offset, uint32_t value) const {
  if (words_) {
    // A store to the mapping reports no failure, so a mapped board always answers true.
    words_[offset / 4] = value;
    return true;
  }
  if (fd_ < 0) return false;
  ssize_t put;
  do put = ::pwrite(fd_, &value, sizeof value, ioBase_ + offset);
  while (put < 0 && errno == EINTR);
  return put == sizeof value;
}

std::string sysfsRoot() {
  const char* root = std::getenv("QUENNET_SYSFS");
  // An empty variable counts as unset.
  return root && *root ? root : "/sys";
}

std::string boardTablePath(bool* named) {
  const char* path = std::getenv("QUENNET_CONFIG");
  const bool given = path && *path;
  if (named) *named = given;
  return given ? path : "/etc/quennet/cards.conf";
}

Boards findBoards(const std::string& root, const std::string& tablePath, bool named) {
  Boards found;
  std::string text;
  if (int error = readFile(tablePath, text); error != 0) {
    // A missing default table means no boards and no error; a missing named one is an error.
    if (error != ENOENT || named) found.tableError = describe(tablePath, error);
    return found;
  }
  BoardTable table = parseBoardTable(text, tablePath);
  found.tableFaults = std::move(table.faults);
  if (table.models.empty()) return found;

  const std::string devices = root + "/bus/pci/devices";
  DIR* folder = ::opendir(devices.c_str());
  // A devices folder that cannot be opened gives no boards and no error.
  if (!folder) return found;
  std::vector<std::tuple<AddressKey, std::string, const BoardModel*>> matches;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string address = entry->d_name;
    AddressKey key;
    // Skips "." and "..", names that are not PCI addresses and devices whose ID files cannot be
    // read.
    if (address.starts_with('.') || !parseAddress(address, key)) continue;
    uint16_t vendor, device;
    if (!readId(devices + "/" + address + "/vendor", vendor) ||
        !readId(devices + "/" + address + "/device", device))
      continue;
    // The first line that names a device is the one that counts.
    auto model = std::find_if(table.models.begin(), table.models.end(), [&](const BoardModel& m) {
      return m.vendor == vendor && m.device == device;
    });
    // The pointer into table.models stays valid while table lives, to the end of this function.
    if (model != table.models.end()) matches.emplace_back(key, address, &*model);
  }
  ::closedir(folder);

  // Tuples sort by the numeric address first, so domain 10000 comes after ffff, unlike in text
  // order.
  std::sort(matches.begin(), matches.end());
  found.boards.reserve(matches.size());
  for (const auto& [key, address, model] : matches) {
    found.boards.emplace_back(address, *model);
    // Each board is opened in place after it is added, so a board that fails stays in the list
    // with its fault.
    found.boards.back().open(root, *model);
  }
  return found;
}

}  // namespace quennet
