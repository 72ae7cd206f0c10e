#include "pci.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <utility>

namespace quennet {
namespace {

constexpr uint64_t kRegisterBytes = 32;
constexpr uint64_t kResourceIo = 0x100;   // IORESOURCE_IO
constexpr uint64_t kResourceMem = 0x200;  // IORESOURCE_MEM

// A sysfs ID file holds "0x1a2b\n".
bool readId(const std::string& path, uint16_t& id) {
  std::string text;
  return readFile(path, text) == 0 && parseNumber(trim(std::string_view(text).substr(0, text.find('\n'))), id);
}

using AddressKey = std::array<uint64_t, 4>;

// domain:bus:device.function, each hexadecimal; the domain may have more than four digits.
bool parseAddress(std::string_view address, AddressKey& key) {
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

Board::Board(std::string address, const BoardModel& model)
    : address_(std::move(address)), name_(model.name + " " + address_), deviceId_(model.deviceId) {}

Board::Board(Board&& other) noexcept
    : address_(std::move(other.address_)),
      name_(std::move(other.name_)),
      deviceId_(other.deviceId_),
      fault_(std::move(other.fault_)),
      io_(std::move(other.io_)),
      ioBase_(other.ioBase_),
      memory_(std::move(other.memory_)),
      words_(std::exchange(other.words_, nullptr)) {}

Board::~Board() = default;

void Board::open(const std::string& root, const BoardModel& model) {
  const std::string folder = root + "/bus/pci/devices/" + address_;
  const std::string bar = "BAR " + std::to_string(model.bar);
  std::string text;
  if (int error = readFile(folder + "/resource", text); error != 0) {
    fault_ = "cannot read " + describeError(folder + "/resource", error);
    return;
  }
  Resource resource;
  if (!parseResource(text, model.bar, resource)) {
    fault_ = folder + "/resource: no line for " + bar;
    return;
  }
  const bool io = resource.flags & kResourceIo, memory = resource.flags & kResourceMem;
  if ((resource.start == 0 && resource.end == 0) || resource.end < resource.start || io == memory) {
    fault_ = bar + " is not assigned; check the BAR in the board table against lspci -v";
    return;
  }
  const uint64_t size = resource.end - resource.start + 1;
  if (size < model.offset || size - model.offset < kRegisterBytes) {
    fault_ = bar + " holds " + std::to_string(size) + " bytes, too few for the registers at offset " +
             std::to_string(model.offset) + "; check the board table";
    return;
  }

  const std::string file = folder + "/resource" + std::to_string(model.bar);
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    fault_ = "cannot open " + describeError(file, error);
    if (error == EACCES || error == EPERM) fault_ += "; see the udev rule in the README";
    return;
  }
  if (io) {
    io_ = std::move(fd);
    ioBase_ = static_cast<off_t>(model.offset);
    return;
  }

  // Touching a mapping beyond the end of its file would kill the process.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) < model.offset + kRegisterBytes) {
    fault_ = file + ": shorter than " + bar + " (" + std::to_string(size) + " bytes)";
    return;
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = model.offset / page * page;
  const std::size_t length = static_cast<std::size_t>(model.offset - first + kRegisterBytes);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), static_cast<off_t>(first));
  const int error = errno;
  if (mapping == MAP_FAILED) {
    fault_ = "cannot map " + describeError(file, error);
    if (error == EPERM) fault_ += "; the kernel may be locked down (see /sys/kernel/security/lockdown)";
    return;
  }
  memory_ = Mapping(mapping, length);
  words_ = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(mapping) + (model.offset - first));
}

CardDescription Board::describe() const {
  return {deviceId_, name_, "pci", address_, fault_};
}

uint32_t Board::read(uint32_t offset) {
  if (words_) return words_[offset / 4];
  uint32_t value = 0;
  if (io_) {
    ssize_t got;
    do got = ::pread(io_.get(), &value, sizeof value, ioBase_ + offset);
    while (got < 0 && errno == EINTR);
    if (got != sizeof value) return 0;
  }
  return value;
}

bool Board::write(uint32_t offset, uint32_t value) {
  if (words_) {
    words_[offset / 4] = value;
    return true;
  }
  if (!io_) return false;
  ssize_t put;
  do put = ::pwrite(io_.get(), &value, sizeof value, ioBase_ + offset);
  while (put < 0 && errno == EINTR);
  return put == sizeof value;
}

std::string sysfsRoot() {
  const char* root = std::getenv("QUENNET_SYSFS");
  return root && *root ? root : "/sys";
}

std::vector<Board> findBoards(const std::string& root, const BoardTable& table) {
  std::vector<Board> found;
  if (table.models.empty()) return found;

  const std::string devices = root + "/bus/pci/devices";
  DIR* folder = ::opendir(devices.c_str());
  if (!folder) return found;
  std::vector<std::tuple<AddressKey, std::string, const BoardModel*>> matches;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string address = entry->d_name;
    AddressKey key;
    if (address.starts_with('.') || !parseAddress(address, key)) continue;
    uint16_t vendor, device;
    if (!readId(devices + "/" + address + "/vendor", vendor) ||
        !readId(devices + "/" + address + "/device", device))
      continue;
    // The first line that names a device is the one that counts.
    auto model = std::find_if(table.models.begin(), table.models.end(), [&](const BoardModel& m) {
      return m.vendor == vendor && m.device == device;
    });
    if (model != table.models.end()) matches.emplace_back(key, address, &*model);
  }
  ::closedir(folder);

  std::sort(matches.begin(), matches.end());
  found.reserve(matches.size());
  for (const auto& [key, address, model] : matches) {
    found.emplace_back(address, *model);
    found.back().open(root, *model);
  }
  return found;
}

namespace {

// Boards are looked for once per process and never destroyed: calls may still arrive from
// other threads while the process exits.
std::atomic<std::vector<Board>*> foundBoards{nullptr};
std::mutex boardsMutex;

std::vector<Board>& boards() {
  if (auto* found = foundBoards.load(std::memory_order_acquire)) return *found;
  std::lock_guard lock(boardsMutex);
  if (auto* found = foundBoards.load(std::memory_order_acquire)) return *found;
  try {
    auto* found = new std::vector<Board>(findBoards(sysfsRoot(), boardTable()));
    foundBoards.store(found, std::memory_order_release);
    return *found;
  } catch (...) {
    // Out of memory: no boards for now, and another look at the next call.
    static std::vector<Board> none;
    return none;
  }
}

int32_t boardCount() { return static_cast<int32_t>(boards().size()); }

Card* board(int32_t index) {
  auto& found = boards();
  return index >= 0 && index < static_cast<int32_t>(found.size()) ? &found[static_cast<std::size_t>(index)] : nullptr;
}

void forgetBoards() {
  std::lock_guard lock(boardsMutex);
  delete foundBoards.exchange(nullptr);
  forgetBoardTable();
}

}  // namespace

const CardKind pciKind{"pci", boardCount, board, forgetBoards};

}  // namespace quennet
