// The four calls on a kind of card that the library does not ship.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Quennet.h"
#include "bank.h"
#include "numbering.h"
#include "simulated.h"

namespace {

class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quennet-kinds-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("QUENNET_BANK", (folder_ + "/bank").c_str(), 1);
    setenv("QUENNET_SYSFS", folder_.c_str(), 1);
    quennet::lookAgain();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string folder_;
};

TEST_F(KindsTest, TheNewKindTakesItsNumbersThroughTheFourCalls) {
  const quennet::Result<int32_t> index = quennet::addCard(folder_ + "/bank", 0x0FC0, 0, "Rig A");
  ASSERT_EQ(index.fault(), "");
  ASSERT_EQ(GetNumCards(), 2);

  char name[32];
  uint32_t deviceId = 0, nameSize = sizeof name;
  ASSERT_NE(QueryCardInfo(0, &deviceId, nullptr, &nameSize, name), 0u);
  EXPECT_EQ(deviceId, 0x0FC0u);
  EXPECT_STREQ(name, "Fixed word");
  EXPECT_EQ(RelInPortL(0, 4), 0xA5Au);
  EXPECT_EQ(RelOutPortL(0, 0, 1), 0u) << "the fixed card takes no writes";

  nameSize = sizeof name;
  ASSERT_NE(QueryCardInfo(1, &deviceId, nullptr, &nameSize, name), 0u);
  EXPECT_STREQ(name, "Rig A") << "the simulated cards follow";
  EXPECT_EQ(quennet::cardNumber(quennet::simulatedKind, *index), 1);
  EXPECT_EQ(RelOutPortL(1, 0, 0x3), 1u);
  EXPECT_EQ(RelInPortL(1, 0), 0x3u);
}

}  // namespace
