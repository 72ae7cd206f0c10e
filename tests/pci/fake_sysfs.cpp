/*
 * Builds a fake sysfs tree of PCI devices on disk for the PCI tests, and reads and writes its BAR
 * files. The constructor makes the devices folder, and use points the library's environment
 * variables at the tree and the table. addDevice writes each device's vendor, device and resource
 * text files, plus a resourceN file for each sized BAR. contents, wordAt and putWord then reach
 * those resourceN files by the same path that resourceFile builds.
 */
#include "fake_sysfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // ASSERT_TRUE in a void helper only returns from writeFile, so a failed write marks the test
  // failed while the caller carries on.
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace

FakeSysfs::FakeSysfs(const std::string& folder)
    : root_(folder + "/sys"), table_(folder + "/cards.conf") {
  std::filesystem::create_directories(root_ + "/bus/pci/devices");
}

void FakeSysfs::use() const {
  setenv("QUENNET_SYSFS", root_.c_str(), 1);
  setenv("QUENNET_CONFIG", table_.c_str(), 1);
}

void FakeSysfs::addDevice(const std::string& address, uint16_t vendor, uint16_t device,
                          const std::vector<FakeBar>& bars) {
  const std::string folder = root_ + "/bus/pci/devices/" + address;
  std::filesystem::create_directories(folder);
  char id[16];
  // "0x%04x\n" is at most seven characters and a NUL for any uint16_t, so id[16] always has room.
  std::snprintf(id, sizeof id, "0x%04x\n", vendor);
  writeFile(folder + "/vendor", id);
  std::snprintf(id, sizeof id, "0x%04x\n", device);
  writeFile(folder + "/device", id);

  // Six BARs and the expansion ROM, as the kernel lists them.
  FakeBar lines[7] = {};
  // bar.index picks the line directly, so it must be 0 to 6; a later bar with the same index
  // replaces an earlier one.
  for (const FakeBar& bar : bars) lines[bar.index] = bar;
  std::string resource;
  for (const FakeBar& bar : lines) {
    // An unassigned line stays all zeros; a bar at start 0xE000 with size 64 gives end 0xE03F.
    const uint64_t end = bar.size ? bar.start + bar.size - 1 : 0;
    char line[80];
    std::snprintf(line, sizeof line, "0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n",
                  bar.size ? bar.start : 0, end, bar.flags);
    resource += line;
  }
  writeFile(folder + "/resource", resource);
  for (const FakeBar& bar : bars)
    if (bar.size) writeFile(folder + "/resource" + std::to_string(bar.index), std::string(bar.size, '\xEE'));
}

void FakeSysfs::writeTable(const std::string& text) const { writeFile(table_, text); }

std::string FakeSysfs::resourceFile(const std::string& address, int bar) const {
  return root_ + "/bus/pci/devices/" + address + "/resource" + std::to_string(bar);
}

std::string FakeSysfs::contents(const std::string& address, int bar) const {
  std::ifstream in(resourceFile(address, bar), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t FakeSysfs::wordAt(const std::string& address, int bar, uint64_t byte) const {
  uint32_t word = 0;
  const int fd = open(resourceFile(address, bar).c_str(), O_RDONLY);
  // If the read comes up short, the expectation fails and word keeps its 0, or whatever bytes
  // pread did fill.
  EXPECT_EQ(pread(fd, &word, sizeof word, static_cast<off_t>(byte)), 4);
  close(fd);
  return word;
}

void FakeSysfs::putWord(const std::string& address, int bar, uint64_t byte, uint32_t word) const {
  const int fd = open(resourceFile(address, bar).c_str(), O_WRONLY);
  EXPECT_EQ(pwrite(fd, &word, sizeof word, static_cast<off_t>(byte)), 4);
  close(fd);
}
