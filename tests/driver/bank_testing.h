// What the driver and tool tests share: a private folder per test with QUENNET_BANK pointing
// into it, and banks that fail their check in each way the check knows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bank.h"

class BankTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Appends a card to the test's bank through the bank code; returns its index.
  int32_t addCard(const std::string& name, uint32_t flags = 0,
                  uint32_t deviceId = quennet::kDefaultDeviceId);
  std::string readBankFile() const;

  std::string folder_;
  std::string bank_;
};

struct BadBank {
  const char* name;
  std::function<void(const std::string& path)> make;  // writes the bad file at path
  std::string fault;                                  // what the tool says after the path
  bool removable = false;                             // still a bank's size and start: sim reset removes it
};

// Without it a test listing prints the struct's bytes, padding included.
inline void PrintTo(const BadBank& bank, std::ostream* out) { *out << bank.name; }

// Each bad bank starts from a bank with one card, so a check that passed would show it.
std::vector<BadBank> badBanks();

// Puts at path a bank of count cards ("Rig 0", "Rig 1", ...) whose file is a hole from its
// second page of 4 KiB on, as a full file system leaves it. Returns the first card whose
// record lies, even in part, in the hole.
int32_t bankWithAHole(const std::string& path, int32_t count);
