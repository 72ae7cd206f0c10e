// The bank of simulated cards: one fixed-size file mapped shared by every process that
// uses it, so the Switchbox and the quennet tool see the same registers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "card.h"
#include "posix.h"
#include "result.h"

namespace quennet {

inline constexpr char kBankMagic[8] = {'Q', 'N', 'E', 'T', 'B', 'A', 'N', 'K'};
inline constexpr uint32_t kBankVersion = 1;
inline constexpr int32_t kBankCapacity = 32;
inline constexpr uint32_t kLoopback = 1u << 0;
// Set in a bank's version by the tool just before it removes the file: a process that still
// maps it learns at its next write that the bank is no longer the one at its place.
inline constexpr uint32_t kBankRetired = 1u << 31;

// Records are written once, before the count is raised past them, and never change
// afterwards except for the registers and counters, which are accessed atomically.
struct CardRecord {
  uint32_t deviceId;
  uint32_t flags;
  char name[kNameMax + 1];
  uint32_t registers[kRegisterCount];
  uint64_t writes;
  uint64_t reads;
};

struct BankHeader {
  char magic[8];
  uint32_t version;
  uint32_t count;
};

struct BankFile {
  BankHeader header;
  CardRecord cards[kBankCapacity];
};

static_assert(std::is_trivially_copyable_v<BankFile> && std::is_standard_layout_v<BankFile>);
static_assert(offsetof(CardRecord, registers) % 4 == 0);
static_assert(offsetof(CardRecord, writes) % 8 == 0 && sizeof(CardRecord) % 8 == 0);
static_assert(offsetof(BankFile, cards) % 8 == 0);
static_assert(kBankCapacity <= 32, "a Bank keeps a bit for each record it cannot read");

struct BankLocation {
  std::string file;
  // Made with mode 0700 when missing, and used only while it is private and ours; empty when
  // the user named the file.
  std::string folder;
};

// $QUENNET_BANK, else $XDG_RUNTIME_DIR/quennet/bank, else /tmp/quennet-UID/bank. A relative
// XDG_RUNTIME_DIR is ignored, as the XDG rules ask. The environment is read at the first call
// only: getenv on a caller's thread would race a program's own setenv.
BankLocation bankLocation();

// Reads the environment again at the next call: for a reload and for tests. Safe while other
// threads call; the environment itself must not change under a getenv meanwhile.
void forgetBankLocation();

// Fails when a folder must not hold our bank ("owned by uid 1000, not by us", ...): anyone
// could have made it first in /tmp or in a runtime folder that is not private. Succeeds for a
// private folder of ours, for one that does not exist, and for no folder.
Result<void> checkPrivateFolder(const std::string& folder);

// A checked bank file, mapped shared. Unmapped on destruction.
class Bank {
 public:
  // The bank at path, null when there is no file; a fault when the file is there and no
  // bank this library can use.
  static Result<std::unique_ptr<Bank>> open(const std::string& path);

  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;
  ~Bank();

  int32_t count() const;
  // Whether the mapping still shows a bank: the file was not shrunk under it and its header
  // is a bank's. Another process may change the file in place at any time.
  bool valid() const;
  // Whether a page of the mapping was lost to a file shrunk under it.
  bool damaged() const;
  // Whether the tool marked the file retired (kBankRetired) on its way to removing it. Read
  // after a write, it tells whether the bank was still the current one when the word landed.
  bool retired() const;
  CardRecord& card(int32_t index) const { return file_->cards[index]; }
  // Whether the record at index can be read: not in a hole of the file, as a write on a full
  // file system or a sparse copy leaves it. Such a record reads as zeros, and touching it on
  // a full file system raises a bus error. Known for the records counted when it was mapped.
  bool readable(int32_t index) const { return !(unreadable_ >> index & 1); }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // Puts zeros in place of the file at the same addresses, which then read as no bank, and
  // lets go of the file. The addresses stay taken for good, so nothing else is ever mapped
  // there: a caller on another thread that loaded this bank and was stopped before it read
  // reads 0 however late it goes on. The bank must not be destroyed afterwards.
  void retire();
  // After retire: no longer treats a bus error at these addresses as the library's, which
  // with zeros there no access raises any more.
  void unguard();

 private:
  friend Result<int32_t> addCard(const std::string&, uint32_t, uint32_t, std::string_view);
  static Result<std::unique_ptr<Bank>> map(int fd, const std::string& path);
  Bank(Mapping mapping, int guard, dev_t device, ino_t inode, uint32_t unreadable)
      : mapping_(std::move(mapping)), guard_(guard), file_(static_cast<BankFile*>(mapping_.get())),
        device_(device), inode_(inode), unreadable_(unreadable) {}

  Mapping mapping_;
  int guard_;  // the mapping's slot in the shrink guard
  BankFile* file_;
  dev_t device_;
  ino_t inode_;
  uint32_t unreadable_;  // bit i: record i
};

// Makes the folder of a default location (mode 0700), refusing one that is not private and
// ours; the fault names the folder.
Result<void> prepareFolder(const BankLocation& location);

// Creates an empty bank at path unless a file is there already, and gives it open and locked
// as addCard and removeBank lock it, so that no remover takes it before it is used. Gives no
// file when one was there: two creators racing share whichever file got there first.
Result<FileDescriptor> createBank(const std::string& path);

// Appends a card to the bank at path, creating the bank if missing, and gives its place in
// the bank. The name must pass checkCardName (tools_api.h). A bank removed while the card was being added is made again, and the card goes
// to the new one. A card that cannot be written whole (a full file system) is not added.
Result<int32_t> addCard(const std::string& path, uint32_t deviceId, uint32_t flags, std::string_view name);

// Removes the bank at path, if it is one: a regular file of a bank's size that begins as a
// bank does, damaged inside or not. It is marked retired first, so that no process writing
// to its mapping is told that a word was taken after that. Anything else (a device, a FIFO, a link, another file)
// is left as it is, with a fault naming it. No file is no fault. Cards being added go to the
// bank before it is removed, or to a new one.
Result<void> removeBank(const std::string& path);

// Register access as a card would do it: counts the access, applies the loopback wiring.
// The offset must satisfy isRegister.
uint32_t readRegister(CardRecord& card, uint32_t offset);
void writeRegister(CardRecord& card, uint32_t offset, uint32_t value);

uint64_t readCount(CardRecord& card);
uint64_t writeCount(CardRecord& card);

}  // namespace quennet
