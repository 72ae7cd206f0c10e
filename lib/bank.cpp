#include "bank.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "shrink_guard.h"
#include "tools_api.h"

namespace quennet {
namespace {

constexpr int kAttempts = 16;             // against a bank replaced again and again meanwhile

// Why the file is no bank, for a look at it before it is opened or mapped; empty when its
// type and size are a bank's.
std::string fileFault(const std::string& path, const struct stat& st) {
  const std::string notABank = path + ": not a bank of simulated cards";
  if (!S_ISREG(st.st_mode)) return notABank + " (not a regular file)";
  if (st.st_size == 0) return notABank + " (empty)";
  if (st.st_size != static_cast<off_t>(sizeof(BankFile)))
    return notABank + " (" + std::to_string(st.st_size) + " bytes; a bank has " +
           std::to_string(sizeof(BankFile)) + ")";
  return {};
}

bool hasMagic(const BankHeader& header) {
  return std::memcmp(header.magic, kBankMagic, sizeof kBankMagic) == 0;
}

// Why the header is no bank's, or a bank's that this library cannot use; empty when it is fine.
std::string headerFault(const std::string& path, const BankHeader& header, uint32_t count) {
  if (!hasMagic(header)) return path + ": not a bank of simulated cards (it does not begin as one)";
  const std::string remedy = "; 'quennet sim reset' removes it";
  if ((header.version & ~kBankRetired) != kBankVersion)
    return path + ": a bank of another format (version " + std::to_string(header.version) +
           "; this library reads version " + std::to_string(kBankVersion) + ")" + remedy;
  if (count > static_cast<uint32_t>(kBankCapacity))
    return path + ": a damaged bank of simulated cards (card count " + std::to_string(count) +
           ", beyond the " + std::to_string(kBankCapacity) + " it holds)" + remedy;
  return {};
}

// The records before count that lie, even in part, in a hole of the file. A file system that
// cannot tell holes shows none.
uint32_t recordsInHoles(int fd, int32_t count) {
  constexpr off_t first = offsetof(BankFile, cards), size = sizeof(CardRecord);
  const off_t end = first + count * size;
  uint32_t found = 0;
  for (off_t at = first; at < end;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > end) data = end;  // ENXIO: a hole to the end of the file
    for (off_t record = (hole - first) / size; record <= (data - 1 - first) / size; ++record)
      found |= 1u << record;
    at = data;
  }
  return found;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file at path and locks it against adders and removers: none when the file is
// gone or was replaced by the time the lock was taken.
Result<FileDescriptor> lockBank(const std::string& path, int flags) {
  FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno == ENOENT ? Result<FileDescriptor>(FileDescriptor()) : Fault{describeError(path, errno)};
  if (::flock(fd.get(), LOCK_EX) != 0) return Fault{describeError(path, errno)};
  struct stat opened, named;
  if (::fstat(fd.get(), &opened) != 0) return Fault{describeError(path, errno)};
  if (::stat(path.c_str(), &named) == 0 && sameFile(opened, named)) return fd;
  return FileDescriptor();
}

BankLocation locationFromEnvironment() {
  if (const char* file = std::getenv("QUENNET_BANK"); file && *file) return {file, {}};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    std::string folder = std::string(runtime) + "/quennet";
    return {folder + "/bank", folder};
  }
  std::string folder = "/tmp/quennet-" + std::to_string(::geteuid());
  return {folder + "/bank", folder};
}

// Never destroyed: calls may still arrive from other threads while the process exits.
struct KnownLocation {
  std::mutex mutex;
  std::optional<BankLocation> location;
};
KnownLocation& knownLocation = *new KnownLocation;

}  // namespace

BankLocation bankLocation() {
  std::lock_guard lock(knownLocation.mutex);
  if (!knownLocation.location) knownLocation.location = locationFromEnvironment();
  return *knownLocation.location;
}

void forgetBankLocation() {
  std::lock_guard lock(knownLocation.mutex);
  knownLocation.location.reset();
}

Result<void> checkPrivateFolder(const std::string& folder) {
  if (folder.empty()) return {};
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fault{describeError(folder, errno)};
  }
  if (!S_ISDIR(st.st_mode)) return Fault{folder + ": not a folder"};
  if (st.st_uid != ::geteuid())
    return Fault{folder + ": owned by uid " + std::to_string(st.st_uid) + ", not by us"};
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fault{folder + ": open to other users (mode " + mode + "); chmod 700 " + folder};
  }
  return {};
}

Result<void> prepareFolder(const BankLocation& location) {
  if (location.folder.empty()) return {};
  if (::mkdir(location.folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Fault{describeError(location.folder, errno)};
  return checkPrivateFolder(location.folder);
}

// Checks the file behind fd and maps it; the fd may be closed afterwards.
Result<std::unique_ptr<Bank>> Bank::map(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fault{describeError(path, errno)};
  if (std::string fault = fileFault(path, st); !fault.empty()) return Fault{fault};

  void* address = ::mmap(nullptr, sizeof(BankFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return Fault{describeError(path, errno)};
  Mapping mapping(address, sizeof(BankFile));
  // Guarded before the first look at it: the file may shrink at any moment.
  const int guard = guardMapping(address, sizeof(BankFile));
  if (guard < 0) return Fault{path + ": too many banks mapped at once"};
  auto* file = static_cast<BankFile*>(address);

  const uint32_t count = std::atomic_ref(file->header.count).load(std::memory_order_acquire);
  const std::string fault = headerFault(path, file->header, count);
  if (!fault.empty() || mappingDamaged(guard)) {
    unguardMapping(guard);
    return Fault{fault.empty() ? path + ": shrunk while being read" : fault};
  }
  const uint32_t unreadable = recordsInHoles(fd, static_cast<int32_t>(count));
  return std::unique_ptr<Bank>(new Bank(std::move(mapping), guard, st.st_dev, st.st_ino, unreadable));
}

Result<std::unique_ptr<Bank>> Bank::open(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unique_ptr<Bank>();
    return Fault{describeError(path, errno)};
  }
  Result<std::unique_ptr<Bank>> opened = map(fd.get(), path);
  // Marked retired, yet at the bank's place with no remover holding its lock: put back by
  // hand (or a removal that failed), so it is the bank again.
  if (opened && (*opened)->retired() && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    struct stat opens, named;
    if (::fstat(fd.get(), &opens) == 0 && ::stat(path.c_str(), &named) == 0 && sameFile(opens, named))
      std::atomic_ref((*opened)->file_->header.version).fetch_and(~kBankRetired);
    ::flock(fd.get(), LOCK_UN);
  }
  return opened;
}

Bank::~Bank() { unguardMapping(guard_); }

void Bank::retire() {
  // Should the kernel refuse, the file stays mapped: a late reader then reads the old file,
  // which is not this process's bank any more but no fault either.
  if (::mmap(mapping_.get(), mapping_.length(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) != MAP_FAILED)
    mapping_.release();
}

void Bank::unguard() { unguardMapping(guard_); }

bool Bank::damaged() const { return mappingDamaged(guard_); }

bool Bank::retired() const {
  // Ordered after the register's store (both sequentially consistent): when the mark is not
  // seen here, it was set after the word landed.
  return std::atomic_ref(file_->header.version).load() & kBankRetired;
}

bool Bank::valid() const {
  if (damaged()) return false;
  BankHeader& header = file_->header;
  return hasMagic(header) &&
         std::atomic_ref(header.version).load(std::memory_order_relaxed) == kBankVersion;
}

int32_t Bank::count() const {
  // Clamped again here: another process could scribble on the header after the check.
  const uint32_t count = std::atomic_ref(file_->header.count).load(std::memory_order_acquire);
  return static_cast<int32_t>(std::min<uint32_t>(count, kBankCapacity));
}

Result<FileDescriptor> createBank(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileDescriptor();

  // Built complete under a temporary name, then linked into place: readers never see a
  // half-written bank, and link() fails rather than replace a bank someone else just made.
  const std::string folder = parentFolder(path);
  std::string temp = folder + "/.bank-XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return Fault{describeError(folder, errno)};

  auto file = std::make_unique<BankFile>();
  std::memcpy(file->header.magic, kBankMagic, sizeof kBankMagic);
  file->header.version = kBankVersion;
  Result<void> written = writeAll(fd.get(), file.get(), sizeof(BankFile), temp);
  if (written && ::flock(fd.get(), LOCK_EX) != 0) written = Fault{describeError(temp, errno)};

  const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
  const int linkError = errno;
  ::unlink(temp.c_str());
  if (!written) return Fault{written.fault()};
  if (linked != 0 && linkError != EEXIST) return Fault{describeError(path, linkError)};
  return linked == 0 ? std::move(fd) : FileDescriptor();
}

Result<int32_t> addCard(const std::string& path, uint32_t deviceId, uint32_t flags, std::string_view name) {
  if (Result<void> named = checkCardName(name); !named) return Fault{named.fault()};
  // The lock serialises adders and removers; readers take none and rely on the count's ordering.
  FileDescriptor fd;
  for (int attempt = 0; !fd; ++attempt) {
    // Most likely a link to nowhere: there is a name, but nothing to open.
    if (attempt == kAttempts) return Fault{describeError(path, ENOENT)};
    Result<FileDescriptor> made = createBank(path);
    if (made && !*made) made = lockBank(path, O_RDWR);
    if (!made) return Fault{made.fault()};
    fd = std::move(*made);
  }

  Result<std::unique_ptr<Bank>> opened = Bank::map(fd.get(), path);
  if (!opened) return Fault{opened.fault()};
  const std::unique_ptr<Bank>& bank = *opened;
  BankFile& file = *bank->file_;
  // Locked and at its place: a mark left by a removal that failed no longer holds.
  std::atomic_ref(file.header.version).fetch_and(~kBankRetired);
  const int32_t count = bank->count();
  if (count >= kBankCapacity) return Fault{path + ": full (" + std::to_string(kBankCapacity) + " cards)"};

  // The record may lie in a hole of the file (a bank copied sparse): its room on the file
  // system is taken first, so that a full one fails here rather than lose the card in the
  // mapping, where the write would land on a page of zeros of this process only.
  const off_t at = static_cast<off_t>(offsetof(BankFile, cards) + static_cast<std::size_t>(count) * sizeof(CardRecord));
  int allocated;
  do allocated = ::fallocate(fd.get(), 0, at, sizeof(CardRecord));
  while (allocated != 0 && errno == EINTR);
  if (allocated != 0 && errno != EOPNOTSUPP) return Fault{describeError(path, errno)};

  CardRecord& card = file.cards[count];
  card = CardRecord{};
  card.deviceId = deviceId;
  card.flags = flags;
  name.copy(card.name, kNameMax);
  if (bank->damaged()) return Fault{path + ": the card could not be written (is its file system full?)"};

  // The record is complete before the count makes it visible to readers.
  std::atomic_ref(file.header.count).store(static_cast<uint32_t>(count + 1), std::memory_order_release);
  return count;
}

Result<void> removeBank(const std::string& path) {
  const std::string leftAlone = "; left as it is";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Looked at before it is opened: opening a device or a FIFO can act on it or wait.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Fault{describeError(path, errno)};
    }
    if (std::string fault = fileFault(path, st); !fault.empty()) return Fault{fault + leftAlone};

    // Opened for writing to mark it retired; a bank we may only read is removed unmarked.
    Result<FileDescriptor> locked = lockBank(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!locked) locked = lockBank(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!locked) return Fault{locked.fault()};
    const FileDescriptor fd = std::move(*locked);
    if (!fd) continue;  // removed or replaced meanwhile
    // Looked at again through the lock: the file may have changed since.
    if (::fstat(fd.get(), &st) != 0) return Fault{describeError(path, errno)};
    if (std::string fault = fileFault(path, st); !fault.empty()) return Fault{fault + leftAlone};
    BankHeader header{};
    if (::pread(fd.get(), &header, sizeof header, 0) < 0) return Fault{describeError(path, errno)};
    if (!hasMagic(header)) return Fault{headerFault(path, header, 0) + leftAlone};

    // Marked, then unlinked, not emptied: a running reader keeps its mapping of the old
    // file, and a writer learns from the mark that its words no longer reach a card. A
    // single byte changes (the version's top one), so a concurrent reader sees it whole.
    const uint32_t retired = header.version | kBankRetired;
    constexpr off_t kVersionAt = offsetof(BankHeader, version);
    const bool marked = ::pwrite(fd.get(), &retired, sizeof retired, kVersionAt) == sizeof retired;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      // Best effort: a mark left behind only makes writers refuse, and is cleared at the
      // next open, which finds no remover holding the lock.
      if (marked && ::pwrite(fd.get(), &header.version, sizeof header.version, kVersionAt) < 0) {}
      return Fault{describeError(path, error)};
    }
    return {};
  }
  return Fault{path + ": replaced again and again; try again"};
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
