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
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "found_cards.h"
#include "posix.h"
#include "result.h"
#include "table.h"
#include "text.h"

namespace quennet {
namespace {

constexpr uint64_t kRegisterBytes = 32;
constexpr uint64_t kResourceIo = 0x100;   // IORESOURCE_IO
constexpr uint64_t kResourceMem = 0x200;  // IORESOURCE_MEM

// A sysfs ID file holds "0x1a2b\n".
std::optional<uint16_t> readId(const std::string& path) {
  const Result<std::string> text = readFile(path);
  if (!text) return std::nullopt;
  return parseNumber<uint16_t>(trim(std::string_view(*text).substr(0, text->find('\n'))));
}

using AddressKey = std::array<uint64_t, 4>;

// domain:bus:device.function, each hexadecimal; the domain may have more than four digits.
std::optional<AddressKey> parseAddress(std::string_view address) {
  const std::size_t first = address.find(':');
  const std::size_t second = address.find(':', first == std::string_view::npos ? first : first + 1);
  const std::size_t dot = address.find('.', second == std::string_view::npos ? second : second + 1);
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view parts[] = {address.substr(0, first), address.substr(first + 1, second - first - 1),
                                    address.substr(second + 1, dot - second - 1), address.substr(dot + 1)};
  AddressKey key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const std::optional part = parseWhole<uint64_t>(parts[i], 16);
    if (!part) return std::nullopt;
    key[i] = *part;
  }
  return key;
}

struct Resource {
  uint64_t start = 0, end = 0, flags = 0;
};

// Line bar of a device's resource file: "0x%016llx 0x%016llx 0x%016llx".
std::optional<Resource> parseResource(const std::string& text, int bar) {
  std::string_view rest = text;
  for (int line = 0; line < bar; ++line) {
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(newline + 1);
  }
  rest = rest.substr(0, rest.find('\n'));
  const std::optional start = parseNumber<uint64_t>(takeField(rest));
  const std::optional end = parseNumber<uint64_t>(takeField(rest));
  const std::optional flags = parseNumber<uint64_t>(takeField(rest));
  if (!start || !end || !flags) return std::nullopt;
  return Resource{*start, *end, *flags};
}

// A board found on the bus. Its registers stay open for the life of the board.
class Board final : public Card {
 public:
  // Opens the board's BAR at root/bus/pci/devices/ADDRESS; when it cannot, fault() says why.
  Board(const std::string& root, const std::string& address, const BoardModel& model)
      : identity_{model.deviceId, model.name + " " + address, &pciKind, address} {
    fault_ = open(root, model).fault();
  }

  const CardIdentity& identity() const override { return identity_; }
  bool usable() override { return words_ || io_; }
  // Why the board cannot be opened and what to do about it; empty when it is open.
  std::string fault() override { return fault_; }
  // A board that is not open reads 0 and writes nothing.
  uint32_t read(uint32_t offset) override;
  [[nodiscard]] bool write(uint32_t offset, uint32_t value) override;

 private:
  Result<void> open(const std::string& root, const BoardModel& model);

  const CardIdentity identity_;
  std::string fault_;
  FileDescriptor io_;                    // an I/O BAR, read and written through its file
  off_t ioBase_ = 0;                     // where register 0 is in that file
  Mapping memory_;                       // a memory BAR, mapped
  volatile uint32_t* words_ = nullptr;  // register 0 in the mapping
};

Result<void> Board::open(const std::string& root, const BoardModel& model) {
  const std::string folder = root + "/bus/pci/devices/" + identity_.place;
  const std::string bar = "BAR " + std::to_string(model.bar);
  const Result<std::string> text = readFile(folder + "/resource");
  if (!text) return Fault{"cannot read " + text.fault()};
  const std::optional<Resource> found = parseResource(*text, model.bar);
  if (!found) return Fault{folder + "/resource: no line for " + bar};
  const Resource& resource = *found;
  const bool io = resource.flags & kResourceIo, memory = resource.flags & kResourceMem;
  if ((resource.start == 0 && resource.end == 0) || resource.end < resource.start || io == memory)
    return Fault{bar + " is not assigned; check the BAR in the board table against lspci -v"};
  const uint64_t size = resource.end - resource.start + 1;
  if (size < model.offset || size - model.offset < kRegisterBytes)
    return Fault{bar + " holds " + std::to_string(size) + " bytes, too few for the registers at offset " +
                 std::to_string(model.offset) + "; check the board table"};

  const std::string file = folder + "/resource" + std::to_string(model.bar);
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    const std::string cannot = "cannot open " + describeError(file, error);
    if (error == EACCES || error == EPERM) return Fault{cannot + "; see the udev rule in the README"};
    return Fault{cannot};
  }
  if (io) {
    io_ = std::move(fd);
    ioBase_ = static_cast<off_t>(model.offset);
    return {};
  }

  // Touching a mapping beyond the end of its file would kill the process.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) < model.offset + kRegisterBytes)
    return Fault{file + ": shorter than " + bar + " (" + std::to_string(size) + " bytes)"};
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = model.offset / page * page;
  const std::size_t length = static_cast<std::size_t>(model.offset - first + kRegisterBytes);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), static_cast<off_t>(first));
  const int error = errno;
  if (mapping == MAP_FAILED) {
    const std::string cannot = "cannot map " + describeError(file, error);
    if (error == EPERM) return Fault{cannot + "; the kernel may be locked down (see /sys/kernel/security/lockdown)"};
    return Fault{cannot};
  }
  memory_ = Mapping(mapping, length);
  words_ = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(mapping) + (model.offset - first));
  return {};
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

// $QUENNET_SYSFS, else /sys.
std::string sysfsRoot() {
  const char* root = std::getenv("QUENNET_SYSFS");
  return root && *root ? root : "/sys";
}

// The boards of the table's models under root, in PCI address order, each opened.
std::vector<std::unique_ptr<Board>> findBoards(const std::string& root, const BoardTable& table) {
  std::vector<std::unique_ptr<Board>> found;
  if (table.models.empty()) return found;

  const std::string devices = root + "/bus/pci/devices";
  DIR* folder = ::opendir(devices.c_str());
  if (!folder) return found;
  std::vector<std::tuple<AddressKey, std::string, const BoardModel*>> matches;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string address = entry->d_name;
    const std::optional key = address.starts_with('.') ? std::nullopt : parseAddress(address);
    if (!key) continue;
    const std::optional vendor = readId(devices + "/" + address + "/vendor");
    const std::optional device = vendor ? readId(devices + "/" + address + "/device") : std::nullopt;
    if (!device) continue;
    // The first line that names a device is the one that counts.
    auto model = std::find_if(table.models.begin(), table.models.end(), [&](const BoardModel& m) {
      return m.vendor == *vendor && m.device == *device;
    });
    if (model != table.models.end()) matches.emplace_back(*key, address, &*model);
  }
  ::closedir(folder);

  std::sort(matches.begin(), matches.end());
  found.reserve(matches.size());
  for (const auto& [key, address, model] : matches) found.push_back(std::make_unique<Board>(root, address, *model));
  return found;
}

FoundCards<Board> boards([] { return findBoards(sysfsRoot(), boardTable()); });

}  // namespace

const CardKind pciKind{
    .name = "pci",
    .count = [] { return boards.count(); },
    .card = [](int32_t index) { return boards.at(index); },
    // The boards are found from the board table, so it is read again with them.
    .forget =
        [] {
          boards.forget();
          forgetBoardTable();
        },
    .setupFaults = boardTableFaults,
};

}  // namespace quennet
