// A sysfs tree of PCI devices in a test's folder, and the board table beside it, for
// QUENNET_SYSFS and QUENNET_CONFIG. BAR files are regular files, which pread, pwrite and
// mmap reach as they reach the kernel's resourceN files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint64_t kIoBar = 0x40101;     // IORESOURCE_IO with the flags the kernel adds
inline constexpr uint64_t kMemoryBar = 0x40200;  // IORESOURCE_MEM likewise

struct FakeBar {
  int index;
  uint64_t size;
  uint64_t flags;
  uint64_t start = 0xE000;
};

class FakeSysfs {
 public:
  // The tree goes to folder/sys, the table to folder/cards.conf.
  explicit FakeSysfs(const std::string& folder);

  // Points QUENNET_SYSFS and QUENNET_CONFIG here.
  void use() const;

  // A device with its vendor, device and resource files, and a resourceN file of each BAR's
  // size filled with 0xEE bytes.
  void addDevice(const std::string& address, uint16_t vendor, uint16_t device,
                 const std::vector<FakeBar>& bars = {});
  void writeTable(const std::string& text) const;

  std::string root() const { return root_; }
  std::string table() const { return table_; }
  std::string resourceFile(const std::string& address, int bar) const;

  // The whole content of a BAR file, and one 32-bit word of it.
  std::string contents(const std::string& address, int bar) const;
  uint32_t wordAt(const std::string& address, int bar, uint64_t byte) const;
  void putWord(const std::string& address, int bar, uint64_t byte, uint32_t word) const;

 private:
  std::string root_;
  std::string table_;
};
