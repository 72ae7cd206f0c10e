// PCI boards through the four calls, on a fake sysfs tree and board table per test.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include "Quennet.h"
#include "bank_testing.h"
#include "numbering.h"
#include "pci.h"
#include "simulated.h"
#include "table.h"
#include "sysfs_test.h"

namespace {

constexpr uint16_t kVendor = 0x1a2b;
constexpr uint16_t kDevice = 0x0fc0;
// Each offset is either not a multiple of 4 or at or past 32, the end of the eight 4-byte
// registers, and this includes values at the top of uint32_t; both calls must give 0 for every one
// of them.
constexpr uint32_t kBadOffsets[] = {1, 2, 3, 5, 29, 32, 36, 0xFFFFFFFC, 0xFFFFFFFF};

using PciTest = SysfsTest;

TEST_F(PciTest, BoardsComeFirstInAddressOrderThenSimulatedCards) {
  sysfs().writeTable(
      "# vendor:device  bar[+offset]  id      name\n"
      "1a2b:0fc0        2             0x0FC0  Isolated DIO 12/12\n"
      "1a2b:0a20\t0\t0x0A20\tRelay card\n");
  // Listed out of order; numbers sort by value, so domain ffff comes before 10000.
  sysfs().addDevice("10000:00:01.0", kVendor, kDevice, {{2, 64, kIoBar}});
  // The relay model's table line names BAR 0, so this board's only BAR is a memory BAR at index 0.
  sysfs().addDevice("ffff:00:00.0", kVendor, 0x0a20, {{0, 4096, kMemoryBar}});
  sysfs().addDevice("0000:0a:00.0", kVendor, kDevice, {{2, 64, kIoBar}});
  sysfs().addDevice("0000:03:00.0", kVendor, kDevice, {{2, 64, kIoBar}});
  // This device and the next share an address form with the others but miss the table by vendor or
  // by device, so neither takes a number.
  sysfs().addDevice("0000:02:00.0", 0x8086, kDevice, {{2, 64, kIoBar}});  // another vendor
  sysfs().addDevice("0000:04:00.0", kVendor, 0x0fc1, {{2, 64, kIoBar}});  // another device
  std::filesystem::create_directories(sysfs().root() + "/bus/pci/devices/not-an-address");
  addCard("Rig A");

  // The four 1a2b boards whose device is in the table, three of 0fc0 and one of 0a20, come first;
  // then Rig A. The 8086 device, the 0fc1 device and the folder that is no address are not
  // counted.
  ASSERT_EQ(GetNumCards(), 5);
  // The order is 0000:03 < 0000:0a < ffff < 10000 by value, and each name is the table's name, a
  // space and the address.
  const Info expected[] = {{0x0FC0, "Isolated DIO 12/12 0000:03:00.0"},
                           {0x0FC0, "Isolated DIO 12/12 0000:0a:00.0"},
                           {0x0A20, "Relay card ffff:00:00.0"},
                           {0x0FC0, "Isolated DIO 12/12 10000:00:01.0"},
                           {0x0FC0, "Rig A"}};
  for (int32_t card = 0; card < 5; ++card) EXPECT_EQ(info(card), expected[card]) << "card " << card;
  // Rig A, simulated index 0, took number 4 after the four boards, so simulated index 1 would be
  // number 5.
  EXPECT_EQ(quennet::cardNumber(quennet::simulatedKind, 1), 5) << "the next simulated card";

  // Writes reach the board of that number and no other.
  EXPECT_EQ(RelOutPortL(1, 0, 0x5), 1u);
  // Card 1 is 0000:0a:00.0 in that order, and its table line has no offset, so register 0 is byte
  // 0 of BAR 2; the other boards keep their 0xEE fill.
  EXPECT_EQ(sysfs().wordAt("0000:0a:00.0", 2, 0), 0x5u);
  EXPECT_EQ(sysfs().wordAt("0000:03:00.0", 2, 0), 0xEEEEEEEEu);
  EXPECT_EQ(sysfs().wordAt("10000:00:01.0", 2, 0), 0xEEEEEEEEu);
}

// One placement of the registers: the table's text for them, and the BAR index, register offset
// and file size of the fake BAR that this text should reach.
struct Placement {
  const char* name;
  uint64_t flags;
  const char* where;  // the table's bar[+offset]
  int bar;
  uint64_t offset;
  uint64_t size;
};

class RegisterTest : public PciTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(RegisterTest, OffsetKIsByteTableOffsetPlusK) {
  const Placement& p = GetParam();
  const std::string address = "0000:05:00.0";
  // The table line becomes, for example, "1a2b:0fc0 2+0x10 0x0FC0 DIO".
  sysfs().writeTable(std::string("1a2b:0fc0 ") + p.where + " 0x0FC0 DIO\n");
  sysfs().addDevice(address, kVendor, kDevice, {{p.bar, p.size, p.flags}});
  ASSERT_EQ(GetNumCards(), 1);
  // On failure the message is the board's own fault, so a board that did not open shows why.
  ASSERT_TRUE(info(0)) << quennet::findCard(0)->fault();

  // Each value carries its offset in its low bits; k = 8 writes 0xA0000008, so a word that landed
  // in another register would show in the compare below.
  for (uint32_t k = 0; k < 32; k += 4) EXPECT_EQ(RelOutPortL(0, k, 0xA0000000u | k), 1u);
  std::string expected(p.size, '\xEE');
  for (uint32_t k = 0; k < 32; k += 4) {
    const uint32_t word = 0xA0000000u | k;
    // The expected file is all 0xEE except the 32 bytes from p.offset, which hold the eight words
    // in host byte order. In IoWithAnOffsetThatJustFits these are bytes 16 to 47 of a 48-byte BAR.
    expected.replace(p.offset + k, 4, reinterpret_cast<const char*>(&word), 4);
  }
  EXPECT_EQ(sysfs().contents(address, p.bar), expected) << "a write landed outside its word";

  // What the board puts in a register is what the call reads.
  for (uint32_t k = 0; k < 32; k += 4) sysfs().putWord(address, p.bar, p.offset + k, 0x5000 + k);
  for (uint32_t k = 0; k < 32; k += 4) EXPECT_EQ(RelInPortL(0, k), 0x5000 + k) << "offset " << k;

  // Snapshot taken so the check below can prove that no bad offset changed a byte.
  const std::string before = sysfs().contents(address, p.bar);
  for (uint32_t offset : kBadOffsets) {
    EXPECT_EQ(RelInPortL(0, offset), 0u) << offset;
    EXPECT_EQ(RelOutPortL(0, offset, 0x12345678), 0u) << offset;
  }
  EXPECT_EQ(sysfs().contents(address, p.bar), before) << "a bad offset wrote to the board";
}

INSTANTIATE_TEST_SUITE_P(
    Bars, RegisterTest,
    ::testing::Values(Placement{"IoAtTheStart", kIoBar, "2", 2, 0, 64},
                      Placement{"IoWithAnOffsetThatJustFits", kIoBar, "2+0x10", 2, 16, 48},
                      Placement{"MemoryWithAnOffsetThatJustFits", kMemoryBar, "0+32", 0, 32, 64},
                      Placement{"MemoryOnTheSecondPage", kMemoryBar, "5+0x1008", 5, 0x1008, 0x2000}),
    [](const auto& test) { return test.param.name; });

// One way to leave board 0000:01:00.0 unopenable: make builds it at the given address, and fault
// is the text the board's fault must contain.
struct Unopenable {
  const char* name;
  std::function<void(FakeSysfs&, const std::string& address)> make;
  std::string fault;  // the part of the board's fault that names the reason
};

class UnopenableTest : public PciTest, public ::testing::WithParamInterface<Unopenable> {};

TEST_P(UnopenableTest, KeepsItsNumberButIsNoCardToUse) {
  const std::string bad = "0000:01:00.0";
  // This line asks for the registers at offset 0x10 of BAR 2, so the board needs bytes 16 to 47 of
  // that BAR.
  sysfs().writeTable("1a2b:0fc0 2+0x10 0x0FC0 DIO\n");
  GetParam().make(sysfs(), bad);
  // A good board at the next address shows that the bad one stops no other card from working.
  sysfs().addDevice("0000:02:00.0", kVendor, kDevice, {{2, 64, kIoBar}});
  addCard("Rig A");
  const std::string file = sysfs().resourceFile(bad, 2);
  // Some cases leave a folder, a dangling link or a FIFO at the path, or no file at all, so the
  // contents are read and compared only when a regular file is there.
  const bool regular = std::filesystem::is_regular_file(file);
  const std::string before = regular ? sysfs().contents(bad, 2) : "";

  // The bad board still holds card 0, the good board is card 1 and Rig A is card 2.
  ASSERT_EQ(GetNumCards(), 3);
  quennet::Card* board = quennet::findCard(0);
  ASSERT_TRUE(board);
  const std::string fault = board->fault();
  EXPECT_NE(fault, "") << "the board is open";
  EXPECT_NE(fault.find(GetParam().fault), std::string::npos) << fault;

  // Canary values: a failing QueryCardInfo must leave deviceId, nameSize and the name buffer as
  // they were.
  uint32_t deviceId = 0xDEAD, nameSize = 8;
  char name[8] = "canary";
  EXPECT_EQ(QueryCardInfo(0, &deviceId, nullptr, &nameSize, name), 0u);
  EXPECT_EQ(deviceId, 0xDEADu);
  EXPECT_EQ(nameSize, 8u);
  EXPECT_STREQ(name, "canary");
  EXPECT_EQ(RelInPortL(0, 0), 0u);
  EXPECT_EQ(RelOutPortL(0, 0, 0xFFF), 0u);
  if (regular) {
    EXPECT_EQ(sysfs().contents(bad, 2), before);
  }

  EXPECT_EQ(info(1), (Info{0x0FC0, "DIO 0000:02:00.0"}));
  EXPECT_EQ(info(2), (Info{0x0FC0, "Rig A"}));
}

// Removes the resourceN file that addDevice wrote, so make can put something else at that path.
void replaceFile(const std::string& file, const std::function<void()>& make) {
  std::filesystem::remove(file);
  make();
}

INSTANTIATE_TEST_SUITE_P(
    Boards, UnopenableTest,
    ::testing::Values(
        Unopenable{"BarNotAssigned",
                   [](FakeSysfs& s, const std::string& a) { s.addDevice(a, kVendor, kDevice); },
                   "BAR 2 is not assigned"},
        Unopenable{"BarTooSmallForTheOffset",
                   [](FakeSysfs& s, const std::string& a) {
                     // The registers need bytes 16 to 47, but a 32-byte BAR ends at byte 31.
                     s.addDevice(a, kVendor, kDevice, {{2, 32, kIoBar}});
                   },
                   "BAR 2 holds 32 bytes, too few for the registers at offset 16"},
        Unopenable{"BarSmallerThanItsOffset",
                   [](FakeSysfs& s, const std::string& a) {
                     // 8 bytes do not even reach the offset of 16, and only the start of the fault
                     // is checked here.
                     s.addDevice(a, kVendor, kDevice, {{2, 8, kMemoryBar}});
                   },
                   "BAR 2 holds 8 bytes"},
        // Tests run as root, whom file modes do not stop: a folder in the file's place
        // makes the open fail instead, as does a link to nothing.
        Unopenable{"ResourceIsAFolder",
                   [](FakeSysfs& s, const std::string& a) {
                     s.addDevice(a, kVendor, kDevice, {{2, 64, kIoBar}});
                     const std::string file = s.resourceFile(a, 2);
                     replaceFile(file, [&] { std::filesystem::create_directory(file); });
                   },
                   "resource2: Is a directory"},
        Unopenable{"ResourceIsADanglingLink",
                   [](FakeSysfs& s, const std::string& a) {
                     s.addDevice(a, kVendor, kDevice, {{2, 64, kMemoryBar}});
                     const std::string file = s.resourceFile(a, 2);
                     replaceFile(file, [&] { std::filesystem::create_symlink("gone", file); });
                   },
                   "resource2: No such file or directory"},
        Unopenable{"MemoryThatCannotBeMapped",
                   [](FakeSysfs& s, const std::string& a) {
                     s.addDevice(a, kVendor, kDevice, {{2, 64, kMemoryBar}});
                     const std::string file = s.resourceFile(a, 2);
                     // ASSERT_EQ inside this lambda only returns from the lambda; a FIFO at the
                     // memory BAR's path should give the "cannot map" fault.
                     replaceFile(file, [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); });
                   },
                   "cannot map "},
        Unopenable{"MemoryFileShorterThanItsBar",
                   [](FakeSysfs& s, const std::string& a) {
                     s.addDevice(a, kVendor, kDevice, {{2, 4096, kMemoryBar}});
                     // The resource line still says 4096 bytes while the file is cut to 40, so the
                     // file is shorter than its BAR.
                     std::filesystem::resize_file(s.resourceFile(a, 2), 40);
                   },
                   "resource2: shorter than BAR 2"}),
    [](const auto& test) { return test.param.name; });

// The fault a user meets first on a real machine. Root is not stopped by file modes, so a
// child process gives up root before it looks.
TEST_F(PciTest, PermissionDeniedPointsToTheUdevRule) {
  // Inside this test, the table line has no offset, so the refused write would have gone to byte 0
  // of BAR 2.
  sysfs().writeTable("1a2b:0fc0 2 0x0FC0 DIO\n");
  sysfs().addDevice("0000:01:00.0", kVendor, kDevice, {{2, 64, kIoBar}});
  ASSERT_EQ(chmod(sysfs().resourceFile("0000:01:00.0", 2).c_str(), 0600), 0);
  // mkdtemp makes the folder mode 0700, so without this the unprivileged child could not pass
  // through it to the tree at all.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid must come before setuid, since after setuid a non-root process may not change its
    // group; exit code 77 tells the parent that root could not be dropped.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    // When the child runs as another user from the start, the file is its own, so mode 0 is what
    // denies the open; after dropping root, the 0600 mode already denies it.
    if (geteuid() != 0) chmod(sysfs().resourceFile("0000:01:00.0", 2).c_str(), 0);
    quennet::lookAgain();
    quennet::Card* board = quennet::findCard(0);
    // The exact fault text: the path, the errno message, then the pointer to the udev rule.
    const bool told = board && board->fault() == "cannot open " + sysfs().resourceFile("0000:01:00.0", 2) +
                                            ": Permission denied; see the udev rule in the README";
    // _exit skips the forked copy's atexit and static destructors; the child exits 0 only if the
    // fault matched and the write was refused.
    _exit(told && RelOutPortL(0, 0, 1) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked in the parent, which still has root: the word is still the 0xEE fill, so nothing
  // reached the file.
  EXPECT_EQ(sysfs().wordAt("0000:01:00.0", 2, 0), 0xEEEEEEEEu);
}

TEST_F(PciTest, TableProblemsLeaveTheGoodLinesWorking) {
  sysfs().writeTable("1a2b:0fc0 x 0x0FC0 Broken\n1a2b:0fc0 2 0x0FC0 DIO\n");
  sysfs().addDevice("0000:01:00.0", kVendor, kDevice, {{2, 64, kIoBar}});
  EXPECT_EQ(info(0), (Info{0x0FC0, "DIO 0000:01:00.0"}));
  EXPECT_EQ(quennet::boardTable().faults,
            std::vector<std::string>{sysfs().table() + ":1: bad BAR 'x' (0 to 5)"});
}

TEST_F(PciTest, MissingTableIsNoBoards) {
  sysfs().addDevice("0000:01:00.0", kVendor, kDevice, {{2, 64, kIoBar}});
  addCard("Rig A");
  EXPECT_EQ(GetNumCards(), 1) << "QUENNET_CONFIG names a file that is not there";
  EXPECT_EQ(info(0), (Info{0x0FC0, "Rig A"}));

  const std::string missing = folder_ + "/none";
  // The second argument decides whether a missing file is a fault: with false it is no boards,
  // with true it is reported. A folder is a fault even with false.
  const quennet::Result<quennet::BoardTable> silent = quennet::readBoardTable(missing, false);
  EXPECT_TRUE(silent) << "no table at the default place is no boards, silently";
  EXPECT_EQ(quennet::readBoardTable(missing, true).fault(),
            missing + ": No such file or directory");
  EXPECT_EQ(quennet::readBoardTable(folder_, false).fault(),
            folder_ + ": not a regular file") << "a table that is there but cannot be read";
}

TEST_F(PciTest, NoDevicesFolderIsNoBoards) {
  sysfs().writeTable("1a2b:0fc0 2 0x0FC0 DIO\n");
  // Set after use(), so the tree points to a folder that does not exist while the table still
  // holds a good line.
  setenv("QUENNET_SYSFS", (folder_ + "/nowhere").c_str(), 1);
  EXPECT_EQ(GetNumCards(), 0);
  // With no cards, a read of card 0 gives 0.
  EXPECT_EQ(RelInPortL(0, 0), 0u);
}

struct TableLine {
  const char* line;
  std::string fault;  // empty when the line is a board model
  quennet::BoardModel model = {};
};

class TableLineTest : public ::testing::TestWithParam<TableLine> {};

TEST_P(TableLineTest, IsAModelOrNamedWithItsFault) {
  const TableLine& p = GetParam();
  const quennet::BoardTable table = quennet::parseBoardTable(std::string("# header\n\n") + p.line, "t");
  if (!p.fault.empty()) {
    // A bad line gives exactly one fault and no model.
    EXPECT_EQ(table.faults, std::vector<std::string>{"t:3: " + p.fault});
    EXPECT_TRUE(table.models.empty());
    return;
  }
  EXPECT_EQ(table.faults, std::vector<std::string>{});
  ASSERT_EQ(table.models.size(), 1u);
  const quennet::BoardModel& m = table.models[0];
  // std::tie compares all six fields at once, and on a mismatch gtest prints both tuples.
  EXPECT_EQ(std::tie(m.vendor, m.device, m.bar, m.offset, m.deviceId, m.name),
            std::tie(p.model.vendor, p.model.device, p.model.bar, p.model.offset, p.model.deviceId,
                     p.model.name));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TableLineTest,
    ::testing::Values(
        TableLine{"1a2b:0fc0  2  0x0FC0  Isolated DIO 12/12", "",
                  {0x1a2b, 0x0fc0, 2, 0, 0x0FC0, "Isolated DIO 12/12"}},
        TableLine{"  1A2B:FC0\t0+0x10\t4032\t Two  spaces \r", "",
                  {0x1a2b, 0x0fc0, 0, 16, 4032, "Two  spaces"}},
        TableLine{"1a2b:0fc0 5+4096 0xFFFFFFFF X", "", {0x1a2b, 0x0fc0, 5, 4096, 0xFFFFFFFF, "X"}},
        TableLine{"1a2b 2 0x0FC0 X", "bad vendor:device '1a2b'"},
        TableLine{"1a2b:10fc0 2 0x0FC0 X", "bad vendor:device '1a2b:10fc0'"},
        TableLine{":0fc0 2 0x0FC0 X", "bad vendor:device ':0fc0'"},
        TableLine{"1a2b:0fc0", "no BAR"},
        TableLine{"1a2b:0fc0 x 0x0FC0 X", "bad BAR 'x' (0 to 5)"},
        TableLine{"1a2b:0fc0 6 0x0FC0 X", "bad BAR '6' (0 to 5)"},
        TableLine{"1a2b:0fc0 0x0FC0 Missing BAR",
                  "no BAR: '0x0FC0' is a device id, so a field is missing (vendor:device  bar[+offset]  id  name)"},
        TableLine{"1a2b:0fc0 -1 0x0FC0 X", "bad BAR '-1' (0 to 5)"},
        TableLine{"1a2b:0fc0 2+ 0x0FC0 X", "bad offset ''"},
        TableLine{"1a2b:0fc0 2+0x12 0x0FC0 X", "bad offset '0x12' (not a multiple of 4)"},
        TableLine{"1a2b:0fc0 2+4k 0x0FC0 X", "bad offset '4k'"},
        TableLine{"1a2b:0fc0 2", "no device id"},
        TableLine{"1a2b:0fc0 2 0x100000000 X", "bad device id '0x100000000'"},
        TableLine{"1a2b:0fc0 2 0x0FC0", "no name"},
        TableLine{"1a2b:0fc0 2 0x0FC0 \t ", "no name"},
        // What the file holds reaches the terminal only escaped, and cut short.
        TableLine{"1a2b:0fc0 \x1b[2J\\ 0x0FC0 X", "bad BAR '\\033[2J\\\\' (0 to 5)"},
        TableLine{"1a2b:0fc0 2 0x0FC0\x7f\xff X", "bad device id '0x0FC0\\177\\377'"},
        TableLine{"1a2b:0fc0 2 0123456789abcdef0123456789abcdef0123 X",
                  "bad device id '0123456789abcdef0123456789abcdef...'"}));

TEST(BoardTableTest, ShowsAFewBadLines) {
  std::string text = "1a2b:0fc0 2 0x0FC0 Good\n";
  for (int line = 2; line <= 1000; ++line) text += "x\n";
  // Six bad lines give five line faults plus "1 more bad line", in the singular, so at most five
  // lines are named.
  EXPECT_EQ(quennet::parseBoardTable("x\nx\nx\nx\nx\nx\n", "t").faults.back(), "t: 1 more bad line");
  const quennet::BoardTable table = quennet::parseBoardTable(text, "t");
  EXPECT_EQ(table.models.size(), 1u);
  EXPECT_EQ(table.faults, (std::vector<std::string>{
                              "t:2: bad vendor:device 'x'", "t:3: bad vendor:device 'x'",
                              "t:4: bad vendor:device 'x'", "t:5: bad vendor:device 'x'",
                              "t:6: bad vendor:device 'x'", "t: 994 more bad lines"}));
}

}  // namespace
