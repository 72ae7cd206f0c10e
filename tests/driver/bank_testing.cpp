/*
 * Gives each test a private temporary folder, with the bank and the sysfs lookup pointed into it,
 * and builds bank files that are broken on purpose. SetUp must run before addCard or readBankFile,
 * which both use bank_, and TearDown removes the whole folder. Each bad bank first writes a good
 * one-card bank through the bank code, then cuts it to a size or overwrites bytes at a header
 * field's offset. bankWithAHole builds its file beside the target and renames it into place.
 */
#include "bank_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "numbering.h"

void BankTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quennet-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the folder's path; if
  // it fails, the test stops before any variable is set.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  bank_ = folder_ + "/bank";
  setenv("QUENNET_BANK", bank_.c_str(), 1);
  // Boards of the machine running the tests would shift the card numbers.
  setenv("QUENNET_SYSFS", folder_.c_str(), 1);
  quennet::lookAgain();
}

void BankTest::TearDown() {
  std::error_code ignored;
  // The error_code overload makes a folder that is already gone a quiet no-op rather than a throw
  // in teardown.
  std::filesystem::remove_all(folder_, ignored);
}

int32_t BankTest::addCard(const std::string& name, uint32_t flags, uint32_t deviceId) {
  const quennet::Result<int32_t> added = quennet::addCard(bank_, deviceId, flags, name);
  EXPECT_EQ(added.fault(), "");
  // The EXPECT records any fault, and -1 stands for no index.
  return added ? *added : -1;
}

std::string BankTest::readBankFile() const {
  std::ifstream in(bank_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

namespace {

void goodBank(const std::string& path) {
  ASSERT_EQ(quennet::addCard(path, quennet::kDefaultDeviceId, 0, "Rig A").fault(), "");
}

// An ASSERT failing in a void helper returns from the helper only; the test itself goes on.
void overwrite(const std::string& path, std::size_t offset, const void* data, std::size_t size) {
  goodBank(path);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  close(fd);
}

void resize(const std::string& path, off_t size) {
  goodBank(path);
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

}  // namespace

std::vector<BadBank> badBanks() {
  const std::string notABank = "not a bank of simulated cards (";
  const std::string size = std::to_string(sizeof(quennet::BankFile));
  const std::string remedy = "; 'quennet sim reset' removes it";
  return {
      {"Empty", [](const std::string& path) { resize(path, 0); }, notABank + "empty)"},
      {"Truncated", [](const std::string& path) { resize(path, 120); },
       notABank + "120 bytes; a bank has " + size + ")"},
      {"OneByteShort",
       [](const std::string& path) { resize(path, sizeof(quennet::BankFile) - 1); },
       notABank + std::to_string(sizeof(quennet::BankFile) - 1) + " bytes; a bank has " + size + ")"},
      {"TooLong", [](const std::string& path) { resize(path, sizeof(quennet::BankFile) + 1); },
       notABank + std::to_string(sizeof(quennet::BankFile) + 1) + " bytes; a bank has " + size + ")"},
      {"ForeignMagic", [](const std::string& path) { overwrite(path, 0, "NOTABANK", 8); },
       notABank + "it does not begin as one)"},
      {"OtherVersion",
       [](const std::string& path) {
         // Only the header's version field changes, so the size and start still match a bank's.
         const uint32_t version = 7;
         overwrite(path, offsetof(quennet::BankHeader, version), &version, sizeof version);
       },
       "a bank of another format (version 7; this library reads version 1)" + remedy, true},
      {"CountBeyondTable",
       [](const std::string& path) {
         const uint32_t count = 99;
         overwrite(path, offsetof(quennet::BankHeader, count), &count, sizeof count);
       },
       "a damaged bank of simulated cards (card count 99, beyond the 32 it holds)" + remedy, true},
  };
}

int32_t bankWithAHole(const std::string& path, int32_t count) {
  // With cards starting at offset 64 and records of 128 bytes, (4096 - 64) / 128 rounds down to
  // 31, and card 31 spans bytes 4032 to 4160, across the page's end.
  constexpr off_t kPage = 4096;
  const std::string made = path + ".holed";
  for (int32_t i = 0; i < count; ++i)
    EXPECT_EQ(quennet::addCard(made, quennet::kDefaultDeviceId, 0, "Rig " + std::to_string(i)).fault(), "");
  // Cut and grown again: what lay beyond the first page is now a hole.
  EXPECT_EQ(truncate(made.c_str(), kPage), 0);
  // Growing the file back gives it a bank's full size, but the bytes past 4096 read as zeros and
  // are not stored.
  EXPECT_EQ(truncate(made.c_str(), sizeof(quennet::BankFile)), 0);
  // The rename puts the holed file at path in one step.
  EXPECT_EQ(rename(made.c_str(), path.c_str()), 0);
  return static_cast<int32_t>((kPage - offsetof(quennet::BankFile, cards)) / sizeof(quennet::CardRecord));
}
