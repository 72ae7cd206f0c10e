// A test with its own bank, fake sysfs tree and board table, and the card's info through
// QueryCardInfo; shared by the board and remote card tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Quennet.h"
#include "bank_testing.h"
#include "fake_sysfs.h"
#include "numbering.h"

class SysfsTest : public BankTest {
 protected:
  void SetUp() override {
    BankTest::SetUp();
    sysfs_.emplace(folder_);
    sysfs_->use();
    quennet::lookAgain();
  }
  void TearDown() override {
    quennet::lookAgain();  // also stops the links to remote devices before those go
    BankTest::TearDown();
  }

  struct Info {
    uint32_t deviceId;
    std::string name;
    bool operator==(const Info&) const = default;
  };
  static std::optional<Info> info(int32_t card) {
    uint32_t deviceId = 0;
    char name[256];
    uint32_t nameSize = sizeof name;
    if (!QueryCardInfo(card, &deviceId, nullptr, &nameSize, name)) return std::nullopt;
    return Info{deviceId, name};
  }

  FakeSysfs& sysfs() { return *sysfs_; }
  std::optional<FakeSysfs> sysfs_;
};
