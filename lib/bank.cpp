#include "bank.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shrink_guard.h"

namespace quennet {
namespace {

constexpr uint32_t kChannelMask = 0xFFF;  // the card's 12 inputs and outputs

}  // namespace

BankLocation bankLocation() {
  if (const char* file = std::getenv("QUENNET_BANK"); file && *file) return {file, {}};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    std::string folder = std::string(runtime) + "/quennet";
    return {folder + "/bank", folder};
  }
  std::string folder = "/tmp/quennet-" + std::to_string(::geteuid());
  return {folder + "/bank", folder};
}

std::string privateFolderFault(const std::string& folder) {
  if (folder.empty()) return {};
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? std::string() : describeError(folder, errno);
  if (!S_ISDIR(st.st_mode)) return folder + ": not a folder";
  if (st.st_uid != ::geteuid())
    return folder + ": owned by uid " + std::to_string(st.st_uid) + ", not by us";
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return folder + ": open to other users (mode " + mode + ")";
  }
  return {};
}

std::string prepareFolder(const BankLocation& location) {
  if (location.folder.empty()) return {};
  if (::mkdir(location.folder.c_str(), 0700) != 0 && errno != EEXIST)
    return describeError(location.folder, errno);
  return privateFolderFault(location.folder);
}

// Checks the file behind fd and maps it; the fd may be closed afterwards.
Bank::Opened Bank::map(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {nullptr, Status::bad, describeError(path, errno)};
  if (!S_ISREG(st.st_mode)) return {nullptr, Status::bad, path + ": not a regular file"};
  const auto expected = std::to_string(sizeof(BankFile));
  const auto actual = std::to_string(st.st_size);
  if (st.st_size == 0) return {nullptr, Status::bad, path + ": empty"};
  if (st.st_size < static_cast<off_t>(sizeof(BankFile)))
    return {nullptr, Status::bad, path + ": truncated (" + actual + " bytes, expected " + expected + ")"};
  if (st.st_size > static_cast<off_t>(sizeof(BankFile)))
    return {nullptr, Status::bad, path + ": too long (" + actual + " bytes, expected " + expected + ")"};

  void* address = ::mmap(nullptr, sizeof(BankFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return {nullptr, Status::bad, describeError(path, errno)};
  Mapping mapping(address, sizeof(BankFile));
  // Guarded before the first look at it: the file may shrink at any moment.
  const int guard = guardMapping(address, sizeof(BankFile));
  if (guard < 0) return {nullptr, Status::bad, path + ": too many banks mapped at once"};
  auto* file = static_cast<BankFile*>(address);

  std::string fault;
  const uint32_t count = std::atomic_ref(file->header.count).load(std::memory_order_acquire);
  if (std::memcmp(file->header.magic, kBankMagic, sizeof kBankMagic) != 0)
    fault = path + ": foreign magic";
  else if (file->header.version != kBankVersion)
    fault = path + ": format version " + std::to_string(file->header.version) + ", expected " +
            std::to_string(kBankVersion);
  else if (count > static_cast<uint32_t>(kBankCapacity))
    fault = path + ": card count " + std::to_string(count) + " beyond the table of " +
            std::to_string(kBankCapacity);
  if (!fault.empty() || mappingDamaged(guard)) {
    unguardMapping(guard);
    return {nullptr, Status::bad, fault.empty() ? path + ": shrunk while being read" : fault};
  }
  return {std::unique_ptr<Bank>(new Bank(std::move(mapping), guard, st.st_dev, st.st_ino)), Status::ok, {}};
}

Bank::Opened Bank::open(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd)
    return errno == ENOENT ? Opened{} : Opened{nullptr, Status::bad, describeError(path, errno)};
  return map(fd.get(), path);
}

Bank::~Bank() { unguardMapping(guard_); }

bool Bank::damaged() const { return mappingDamaged(guard_); }

bool Bank::valid() const {
  if (damaged()) return false;
  BankHeader& header = file_->header;
  return std::memcmp(header.magic, kBankMagic, sizeof kBankMagic) == 0 &&
         std::atomic_ref(header.version).load(std::memory_order_relaxed) == kBankVersion;
}

int32_t Bank::count() const {
  // Clamped again here: another process could scribble on the header after the check.
  const uint32_t count = std::atomic_ref(file_->header.count).load(std::memory_order_acquire);
  return static_cast<int32_t>(std::min<uint32_t>(count, kBankCapacity));
}

std::string createBank(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};

  // Built complete under a temporary name, then linked into place: readers never see a
  // half-written bank, and link() fails rather than replace a bank someone else just made.
  const std::string folder = parentFolder(path);
  std::string temp = folder + "/.bank-XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return describeError(folder, errno);

  auto file = std::make_unique<BankFile>();
  std::memcpy(file->header.magic, kBankMagic, sizeof kBankMagic);
  file->header.version = kBankVersion;
  const bool written = writeAll(fd.get(), file.get(), sizeof(BankFile));
  const int writeError = errno;

  const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
  const int linkError = errno;
  ::unlink(temp.c_str());
  if (!written) return describeError(temp, writeError);
  if (linked != 0 && linkError != EEXIST) return describeError(path, linkError);
  return {};
}

std::string addCard(const std::string& path, uint32_t deviceId, uint32_t flags,
                    std::string_view name, int32_t& index) {
  if (name.size() > kNameMax) return "name longer than " + std::to_string(kNameMax) + " characters";
  if (auto fault = createBank(path); !fault.empty()) return fault;

  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return describeError(path, errno);
  // Serialises concurrent adders; readers take no lock and rely on the count's ordering.
  if (::flock(fd.get(), LOCK_EX) != 0) return describeError(path, errno);

  Bank::Opened opened = Bank::map(fd.get(), path);
  if (!opened.bank) return opened.fault;
  BankFile& file = *opened.bank->file_;
  const int32_t count = opened.bank->count();
  if (count >= kBankCapacity) return path + ": full (" + std::to_string(kBankCapacity) + " cards)";

  CardRecord& card = file.cards[count];
  card = CardRecord{};
  card.deviceId = deviceId;
  card.flags = flags;
  name.copy(card.name, kNameMax);

  // The record is complete before the count makes it visible to readers.
  std::atomic_ref(file.header.count).store(static_cast<uint32_t>(count + 1), std::memory_order_release);
  index = count;
  return {};
}

uint32_t readRegister(CardRecord& card, uint32_t offset) {
  std::atomic_ref(card.reads).fetch_add(1, std::memory_order_relaxed);
  uint32_t value = std::atomic_ref(card.registers[offset / 4]).load();
  if (offset == kInputOffset && (card.flags & kLoopback))
    value |= std::atomic_ref(card.registers[kOutputOffset / 4]).load() & kChannelMask;
  return value;
}

void writeRegister(CardRecord& card, uint32_t offset, uint32_t value) {
  std::atomic_ref(card.writes).fetch_add(1, std::memory_order_relaxed);
  std::atomic_ref(card.registers[offset / 4]).store(value);
}

uint64_t readCount(CardRecord& card) {
  return std::atomic_ref(card.reads).load(std::memory_order_relaxed);
}

uint64_t writeCount(CardRecord& card) {
  return std::atomic_ref(card.writes).load(std::memory_order_relaxed);
}

}  // namespace quennet
