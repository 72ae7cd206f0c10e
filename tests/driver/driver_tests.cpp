// The four calls against banks arranged through the bank code.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "Quennet.h"
#include "bank_testing.h"
#include "numbering.h"
#include "simulated.h"
#include "tools_api.h"

namespace {

using quennet::Bank;

struct Counters {
  uint64_t reads, writes;
  bool operator==(const Counters&) const = default;
};

Counters countersOf(const std::string& bank, int32_t index) {
  auto opened = Bank::open(bank);
  if (!opened || !*opened) return {~0ull, ~0ull};
  quennet::CardRecord& card = (*opened)->card(index);
  return {quennet::readCount(card), quennet::writeCount(card)};
}

class DriverTest : public BankTest {};

TEST_F(DriverTest, CardNumbersOutsideTheBankAreNoCard) {
  addCard("Rig A");
  addCard("Rig B");
  ASSERT_EQ(GetNumCards(), 2);
  const std::string before = readBankFile();

  for (int32_t card : {-1, 2, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(card);
    uint32_t deviceId = 0xDEAD;
    uint32_t nameSize = 8;
    char name[8] = "canary";
    EXPECT_EQ(QueryCardInfo(card, &deviceId, nullptr, &nameSize, name), 0u);
    EXPECT_EQ(deviceId, 0xDEADu);
    EXPECT_EQ(nameSize, 8u);
    EXPECT_STREQ(name, "canary");
    EXPECT_EQ(RelInPortL(card, quennet::kInputOffset), 0u);
    EXPECT_EQ(RelOutPortL(card, quennet::kOutputOffset, 0xFFF), 0u);
  }
  EXPECT_EQ(readBankFile(), before) << "a call on no card touched the bank";
}

TEST_F(DriverTest, EachAlignedOffsetIsItsOwnRegister) {
  addCard("Rig A");
  for (uint32_t offset = 0; offset < 32; offset += 4)
    ASSERT_EQ(RelOutPortL(0, offset, 0xA0000000u | offset), 1u);
  for (uint32_t offset = 0; offset < 32; offset += 4)
    EXPECT_EQ(RelInPortL(0, offset), 0xA0000000u | offset) << "offset " << offset;
}

TEST_F(DriverTest, OtherOffsetsReadZeroAndIgnoreWrites) {
  addCard("Rig A");
  for (uint32_t offset = 0; offset < 32; offset += 4) RelOutPortL(0, offset, 0xFFFFFFFF);
  const std::string before = readBankFile();

  for (uint32_t offset : {1u, 2u, 3u, 5u, 29u, 32u, 36u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(RelInPortL(0, offset), 0u);
    EXPECT_EQ(RelOutPortL(0, offset, 0x12345678), 0u);
  }
  EXPECT_EQ(readBankFile(), before) << "a bad offset wrote a register or a counter";
}

TEST_F(DriverTest, QueryCardInfoFillsIdAndName) {
  addCard("Rig A");
  addCard("Relay card", 0, 0x0A20);
  uint32_t deviceId = 0;
  char name[64];
  uint32_t nameSize = sizeof name;
  ASSERT_NE(QueryCardInfo(1, &deviceId, nullptr, &nameSize, name), 0u);
  EXPECT_EQ(deviceId, 0x0A20u);
  EXPECT_STREQ(name, "Relay card");
  EXPECT_EQ(nameSize, 11u);

  int reserved = 0;
  nameSize = sizeof name;
  ASSERT_NE(QueryCardInfo(0, &deviceId, &reserved, &nameSize, name), 0u);
  EXPECT_EQ(deviceId, 0x0FC0u);
  EXPECT_STREQ(name, "Rig A");
}

TEST_F(DriverTest, NullPointersFailWithoutTouchingTheOthers) {
  addCard("Rig A");
  uint32_t deviceId = 0xDEAD;
  uint32_t nameSize = 8;
  char name[8] = "canary";
  EXPECT_EQ(QueryCardInfo(0, nullptr, nullptr, &nameSize, name), 0u);
  EXPECT_EQ(QueryCardInfo(0, &deviceId, nullptr, nullptr, name), 0u);
  EXPECT_EQ(QueryCardInfo(0, &deviceId, nullptr, &nameSize, nullptr), 0u);
  EXPECT_EQ(QueryCardInfo(0, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(deviceId, 0xDEADu);
  EXPECT_EQ(nameSize, 8u);
  EXPECT_STREQ(name, "canary");
}

struct Capacity {
  uint32_t capacity;
  const char* written;  // what the buffer holds afterwards; null when nothing may be written
  uint32_t nameSize;
};

// Without it the test's listing prints the struct's bytes, padding included.
void PrintTo(const Capacity& c, std::ostream* out) { *out << "capacity " << c.capacity; }

class NameCapacityTest : public BankTest, public ::testing::WithParamInterface<Capacity> {};

TEST_P(NameCapacityTest, WritesNothingPastTheCapacity) {
  addCard("Rig A");
  const Capacity& expected = GetParam();
  std::array<char, 32> buffer;
  buffer.fill('#');
  uint32_t deviceId = 0;
  uint32_t nameSize = expected.capacity;

  EXPECT_NE(QueryCardInfo(0, &deviceId, nullptr, &nameSize, buffer.data()), 0u);
  EXPECT_EQ(nameSize, expected.nameSize);
  EXPECT_EQ(deviceId, 0x0FC0u);
  if (expected.written) {
    EXPECT_STREQ(buffer.data(), expected.written);
  }
  for (std::size_t i = expected.capacity; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], '#') << "byte " << i << " past the capacity was written";
}

INSTANTIATE_TEST_SUITE_P(Capacities, NameCapacityTest,
                         ::testing::Values(Capacity{0, nullptr, 0}, Capacity{1, "", 1},
                                           Capacity{3, "Ri", 3}, Capacity{5, "Rig ", 5},
                                           Capacity{6, "Rig A", 6}, Capacity{7, "Rig A", 6},
                                           Capacity{20, "Rig A", 6}));

TEST_F(DriverTest, LongestNameFitsAndIsCutToTheCapacity) {
  const std::string longest(quennet::kNameMax, 'n');
  addCard(longest);
  uint32_t deviceId = 0;
  std::array<char, 300> name;
  uint32_t nameSize = name.size();
  ASSERT_NE(QueryCardInfo(0, &deviceId, nullptr, &nameSize, name.data()), 0u);
  EXPECT_EQ(name.data(), longest);
  EXPECT_EQ(nameSize, 256u);

  EXPECT_NE(quennet::addCard(bank_, 0x0FC0, 0, longest + "x").fault(), "") << "a name of 256 fitted";
}

class BadBankTest : public BankTest, public ::testing::WithParamInterface<BadBank> {};

TEST_P(BadBankTest, LooksLikeNoCardsAndIsLeftAlone) {
  GetParam().make(bank_);
  quennet::lookAgain();
  const std::string before = readBankFile();

  EXPECT_EQ(GetNumCards(), 0);
  uint32_t deviceId = 0, nameSize = 8;
  char name[8];
  EXPECT_EQ(QueryCardInfo(0, &deviceId, nullptr, &nameSize, name), 0u);
  EXPECT_EQ(RelInPortL(0, quennet::kOutputOffset), 0u);
  EXPECT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x1), 0u);
  EXPECT_EQ(readBankFile(), before);

  const auto opened = Bank::open(bank_);
  EXPECT_FALSE(opened);
  EXPECT_EQ(opened.fault(), bank_ + ": " + GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Banks, BadBankTest, ::testing::ValuesIn(badBanks()),
                         [](const auto& test) { return test.param.name; });

TEST_F(DriverTest, NoBankIsNoCards) {
  EXPECT_EQ(GetNumCards(), 0);
  EXPECT_EQ(RelOutPortL(0, quennet::kOutputOffset, 1), 0u);
  EXPECT_FALSE(std::filesystem::exists(bank_)) << "the library made a bank";
}

TEST_F(DriverTest, LoopbackCardReadsItsOutputsOnItsInputs) {
  addCard("Loop", quennet::kLoopback);
  addCard("Plain");
  for (int32_t card : {0, 1}) {
    RelOutPortL(card, quennet::kOutputOffset, 0xF0A5);  // bits above the 12 outputs stay apart
    RelOutPortL(card, quennet::kInputOffset, 0x100);
  }
  EXPECT_EQ(RelInPortL(0, quennet::kInputOffset), 0x1A5u);
  EXPECT_EQ(RelInPortL(1, quennet::kInputOffset), 0x100u);
  EXPECT_EQ(RelInPortL(0, quennet::kOutputOffset), 0xF0A5u);
  EXPECT_EQ(RelInPortL(1, quennet::kOutputOffset), 0xF0A5u);

  RelOutPortL(0, quennet::kOutputOffset, 0);
  EXPECT_EQ(RelInPortL(0, quennet::kInputOffset), 0x100u) << "an output cleared stays on its input";
}

TEST_F(DriverTest, CountsAccessesOfItsOwnCardOnly) {
  addCard("Rig A");
  addCard("Rig B");
  RelInPortL(0, 0);
  RelInPortL(0, 4);
  RelInPortL(0, 28);
  RelOutPortL(0, 0, 1);
  RelOutPortL(0, 4, 1);
  RelInPortL(0, 2);      // not a register
  RelOutPortL(0, 32, 1);  // not a register
  RelInPortL(2, 0);      // no card
  EXPECT_EQ(countersOf(bank_, 0), (Counters{3, 2}));
  EXPECT_EQ(countersOf(bank_, 1), (Counters{0, 0}));
}

TEST_F(DriverTest, CardAddedToAnOpenBankShowsAtOnce) {
  addCard("Rig A");
  ASSERT_EQ(GetNumCards(), 1);
  addCard("Rig B");
  EXPECT_EQ(GetNumCards(), 2);
}

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A card keeps its identity: once a process has used card 0, a new bank under the same path
// is not that card, even with the same name; numbers not used before take the new cards.
TEST_F(DriverTest, ReplacedBankIsNotTheCardAProcessUsed) {
  addCard("Old");
  ASSERT_EQ(GetNumCards(), 1);
  ASSERT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x7), 1u);

  ASSERT_EQ(unlink(bank_.c_str()), 0);
  addCard("Old");
  addCard("New B");
  ASSERT_TRUE(waitFor([] { return GetNumCards() == 2; }));
  char name[16];
  uint32_t deviceId = 0, nameSize = sizeof name;
  EXPECT_EQ(QueryCardInfo(0, &deviceId, nullptr, &nameSize, name), 0u) << "card 0 is gone";
  EXPECT_EQ(RelInPortL(0, quennet::kOutputOffset), 0u);
  EXPECT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x20), 0u) << "a write reached another card";
  EXPECT_EQ(countersOf(bank_, 0), (Counters{0, 0})) << "the new card 0 was touched";

  ASSERT_NE(QueryCardInfo(1, &deviceId, nullptr, &nameSize, name), 0u);
  EXPECT_STREQ(name, "New B");
  EXPECT_EQ(RelOutPortL(1, quennet::kOutputOffset, 0x1), 1u);

  ASSERT_EQ(unlink(bank_.c_str()), 0);
  EXPECT_TRUE(waitFor([] { return GetNumCards() == 0; }));
}

// The tool marks a bank retired before it removes it, so a process that still maps the old
// bank (it looks at the file again only every 100 ms) is told at its very next write that the
// word reached no card, whether or not a new bank is there yet.
TEST_F(DriverTest, AWriteToARemovedBankIsNeverTaken) {
  for (const bool newBank : {false, true}) {
    addCard("Rig A");
    ASSERT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x1), 1u);
    ASSERT_EQ(quennet::removeBank(bank_).fault(), "");
    if (newBank) addCard("Bench B");
    EXPECT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x2), 0u) << "new bank: " << newBank;
    if (newBank) {
      EXPECT_EQ(countersOf(bank_, 0), (Counters{0, 0})) << "the new card 0 was touched";
    }
    quennet::lookAgain();
    ASSERT_EQ(quennet::removeBank(bank_).fault(), "");
  }
}

TEST_F(DriverTest, AnotherProcessSeesEveryWriteWhole) {
  addCard("Rig A");
  constexpr uint32_t kLast = 0xFFFF;
  auto word = [](uint32_t i) { return (i << 16) | i; };
  RelOutPortL(0, 8, word(0));

  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int round = 0; round < 4; ++round)
      for (uint32_t i = 1; i <= kLast; ++i) RelOutPortL(0, 8, word(i));
    _exit(0);
  }

  std::set<uint32_t> seen;
  int status = 0;
  bool torn = false;
  while (waitpid(writer, &status, WNOHANG) == 0) {
    const uint32_t value = RelInPortL(0, 8);
    torn |= (value >> 16) != (value & 0xFFFF);
    seen.insert(value);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(torn);
  EXPECT_EQ(RelInPortL(0, 8), word(kLast));
  EXPECT_GT(seen.size(), 1u) << "the reader never saw the writer's values";
}

// A remover holds the bank's lock while it removes the bank. An adder that opened the bank
// before, or comes after, must not add to the removed file nor fail: it makes the bank again.
TEST_F(DriverTest, CardAddedWhileTheBankIsRemovedGoesToANewBank) {
  addCard("Old");
  const int held = open(bank_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  quennet::Result<int32_t> added = quennet::Fault{"not run"};
  std::thread adder([&] { added = quennet::addCard(bank_, 0x0FC0, 0, "New"); });
  // Usually the adder now waits for the lock; had it not opened the bank yet, it must still add.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(unlink(bank_.c_str()), 0);
  close(held);
  adder.join();

  ASSERT_EQ(added.fault(), "");
  EXPECT_EQ(*added, 0);
  const auto opened = Bank::open(bank_);
  ASSERT_TRUE(opened && *opened) << "the card went to the removed file";
  ASSERT_EQ((*opened)->count(), 1);
  EXPECT_STREQ((*opened)->card(0).name, "New");
}

TEST_F(DriverTest, ConcurrentAddersEachGetTheirOwnRecord) {
  constexpr int kAdders = 2, kEach = quennet::kBankCapacity / kAdders;
  std::vector<pid_t> adders;
  for (int a = 0; a < kAdders; ++a) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        if (!quennet::addCard(bank_, 0x0FC0, 0, std::to_string(a) + "-" + std::to_string(i)))
          _exit(1);
      _exit(0);
    }
    adders.push_back(pid);
  }
  for (pid_t pid : adders) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  ASSERT_EQ(GetNumCards(), quennet::kBankCapacity);
  std::set<std::string> names;
  for (int32_t card = 0; card < quennet::kBankCapacity; ++card) {
    char name[16];
    uint32_t deviceId = 0, nameSize = sizeof name;
    ASSERT_NE(QueryCardInfo(card, &deviceId, nullptr, &nameSize, name), 0u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(quennet::kBankCapacity));

  EXPECT_EQ(quennet::addCard(bank_, 0x0FC0, 0, "one too many").fault(), bank_ + ": full (32 cards)");
}

struct Location {
  const char* name;
  const char* bankVariable;
  const char* runtimeVariable;
  std::string file;
  std::string folder;
};

void PrintTo(const Location& l, std::ostream* out) { *out << l.name; }

class BankLocationTest : public ::testing::TestWithParam<Location> {};

TEST_P(BankLocationTest, FollowsTheEnvironment) {
  const Location& expected = GetParam();
  auto set = [](const char* variable, const char* value) {
    value ? setenv(variable, value, 1) : unsetenv(variable);
  };
  set("QUENNET_BANK", expected.bankVariable);
  set("XDG_RUNTIME_DIR", expected.runtimeVariable);
  quennet::lookAgain();  // the environment is read once, and again only when told
  const quennet::BankLocation location = quennet::bankLocation();
  EXPECT_EQ(location.file, expected.file);
  EXPECT_EQ(location.folder, expected.folder);
}

const std::string kTmpFolder = "/tmp/quennet-" + std::to_string(geteuid());

INSTANTIATE_TEST_SUITE_P(
    Environments, BankLocationTest,
    ::testing::Values(Location{"Named", "/x/my bank", "/run/user/7", "/x/my bank", ""},
                      Location{"Runtime", nullptr, "/run/user/7", "/run/user/7/quennet/bank",
                               "/run/user/7/quennet"},
                      Location{"EmptyNameIsUnset", "", "/run/user/7", "/run/user/7/quennet/bank",
                               "/run/user/7/quennet"},
                      Location{"Tmp", nullptr, nullptr, kTmpFolder + "/bank", kTmpFolder},
                      Location{"EmptyRuntimeIsUnset", nullptr, "", kTmpFolder + "/bank", kTmpFolder},
                      Location{"RelativeRuntimeIsIgnored", nullptr, "run/user/7", kTmpFolder + "/bank",
                               kTmpFolder}),
    [](const auto& test) { return test.param.name; });

// A program's own setenv is not raced by a getenv on every look: the bank stays where the
// environment named it at the first call until the library is told to look again.
TEST_F(DriverTest, ReadsTheEnvironmentOnceUntilToldToLookAgain) {
  addCard("Rig A");
  ASSERT_EQ(GetNumCards(), 1);
  setenv("QUENNET_BANK", (folder_ + "/elsewhere").c_str(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the library looks every 100 ms
  EXPECT_EQ(GetNumCards(), 1);
  quennet::lookAgain();
  EXPECT_EQ(GetNumCards(), 0);
}

// Records in a hole of the file (left by a full file system) are no cards, and the bank's
// fault names them; the cards before them are served as ever.
TEST_F(DriverTest, CardsInAHoleOfTheBankAreNamedAndLeftAlone) {
  const int32_t firstLost = bankWithAHole(bank_, 16);
  ASSERT_EQ(firstLost, 13);
  EXPECT_EQ(quennet::setupFaults().faults,
            std::vector<std::string>{bank_ + ": cards 13, 14 and 15 cannot be read: their records lie in a hole of "
                                             "the file, as a full file system leaves it"});
  EXPECT_EQ(GetNumCards(), 16) << "the numbers stay where they were";
  for (int32_t card = 0; card < 16; ++card) {
    SCOPED_TRACE(card);
    const bool lost = card >= firstLost;
    char name[16];
    uint32_t deviceId = 0, nameSize = sizeof name;
    EXPECT_EQ(QueryCardInfo(card, &deviceId, nullptr, &nameSize, name), lost ? 0u : 1u);
    EXPECT_EQ(RelOutPortL(card, quennet::kOutputOffset, 0x3), lost ? 0u : 1u);
    EXPECT_EQ(RelInPortL(card, quennet::kOutputOffset), lost ? 0u : 0x3u);
  }
  const std::string file = readBankFile();
  EXPECT_EQ(file.find_first_not_of('\0', 4096), std::string::npos) << "a write went into the hole";
}

// A card added to a bank whose next record lies in a hole, on a full file system: the add
// fails and the bank keeps its count, rather than take a card it lost. The file system is a
// small tmpfs in namespaces of a child's own; where those cannot be made the test is skipped.
TEST_F(DriverTest, AddingToAFullFileSystemFailsAndLosesNothing) {
  const std::string mount = folder_ + "/full";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  enum : int { kPassed, kNoNamespaces = 77, kAddedAtAll, kAddFailed, kCountRaised, kStillRoom };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return bool(out.flush());
    };
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=16k") != 0)
      _exit(kNoNamespaces);
    const std::string bank = mount + "/bank";
    if (bankWithAHole(bank, 1) != 13) _exit(kAddedAtAll);
    const int filler = open((mount + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const char page[4096] = {};
    while (write(filler, page, sizeof page) > 0) {
    }
    for (int i = 1; i < 13; ++i)
      if (!quennet::addCard(bank, quennet::kDefaultDeviceId, 0, "Rig")) _exit(kAddFailed);
    if (quennet::addCard(bank, quennet::kDefaultDeviceId, 0, "Lost").fault() != bank + ": No space left on device")
      _exit(kStillRoom);
    const auto opened = Bank::open(bank);
    _exit(opened && *opened && (*opened)->count() == 13 ? kPassed : kCountRaised);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespaces) GTEST_SKIP() << "cannot mount a tmpfs in a namespace of our own";
  EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

TEST_F(DriverTest, BankFolderMustBePrivateAndOurs) {
  const std::string folder = folder_ + "/quennet";
  EXPECT_EQ(quennet::checkPrivateFolder(folder).fault(), "") << "a missing folder is made later";

  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(quennet::checkPrivateFolder(folder).fault(), "");

  ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
  EXPECT_EQ(quennet::checkPrivateFolder(folder).fault(), folder + ": open to other users (mode 0750); chmod 700 " + folder);
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);

  const std::string link = folder_ + "/link";
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  EXPECT_EQ(quennet::checkPrivateFolder(link).fault(), link + ": not a folder");

  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(quennet::checkPrivateFolder(folder).fault(), folder + ": owned by uid 65534, not by us");
  }
}

}  // namespace

// A bank changed in place under a process that has it mapped: while the file is not a bank
// the cards read 0 and take no writes, and no call dies of SIGBUS; the same bytes back in
// place are the same cards again.
struct InPlaceChange {
  const char* name;
  std::function<void(const std::string& path)> spoil;
};

void PrintTo(const InPlaceChange& change, std::ostream* out) { *out << change.name; }

class InPlaceChangeTest : public BankTest, public ::testing::WithParamInterface<InPlaceChange> {};

TEST_P(InPlaceChangeTest, CardsReadZeroAndComeBack) {
  for (int i = 0; i < quennet::kBankCapacity; ++i) addCard("Rig " + std::to_string(i));
  const int32_t last = quennet::kBankCapacity - 1;  // its record lies on the file's last page
  ASSERT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x5), 1u);
  ASSERT_EQ(RelOutPortL(last, quennet::kOutputOffset, 0x6), 1u);
  const std::string saved = readBankFile();

  GetParam().spoil(bank_);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the library looks every 100 ms
  for (int32_t card : {0, last}) {
    SCOPED_TRACE(card);
    EXPECT_EQ(RelInPortL(card, quennet::kOutputOffset), 0u);
    EXPECT_EQ(RelOutPortL(card, quennet::kOutputOffset, 0xFFF), 0u);
    uint32_t deviceId = 0, nameSize = 16;
    char name[16];
    EXPECT_EQ(QueryCardInfo(card, &deviceId, nullptr, &nameSize, name), 0u);
  }

  // Written back in place, as `cp saved BANK` does.
  {
    std::ofstream out(bank_, std::ios::binary | std::ios::in | std::ios::out);
    out.write(saved.data(), static_cast<std::streamsize>(saved.size()));
  }
  ASSERT_TRUE(waitFor([&] { return RelInPortL(last, quennet::kOutputOffset) == 0x6; }));
  EXPECT_EQ(RelInPortL(0, quennet::kOutputOffset), 0x5u);
  EXPECT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x9), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, InPlaceChangeTest,
    ::testing::Values(
        InPlaceChange{"Emptied", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
        InPlaceChange{"CutInTheLastPage", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 8000), 0); }},
        InPlaceChange{"HeaderOverwritten",
                      [](const std::string& path) {
                        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
                        out.write("NOTABANK", 8);
                      }}),
    [](const auto& test) { return std::string(test.param.name); });

// The same in another process, which the kernel would kill with SIGBUS if nothing caught it.
TEST_F(DriverTest, AProcessPollingAShrunkBankLives) {
  addCard("Rig A");
  ASSERT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x1), 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end) {
      RelInPortL(0, quennet::kInputOffset);
      RelOutPortL(0, quennet::kOutputOffset, 0x2);
    }
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(truncate(bank_.c_str(), 0), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A bus error that is not the library's reaches the program as it would without the library:
// a program that ignores SIGBUS still dies of a real one rather than spinning on it.
TEST_F(DriverTest, AProgramsOwnBusErrorIsNotSwallowed) {
  addCard("Rig A");
  ASSERT_EQ(RelInPortL(0, quennet::kInputOffset), 0u);  // the library's handler is in place
  const std::string own = folder_ + "/own";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGBUS, SIG_IGN);
    const int fd = open(own.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(2);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(2);
    alarm(5);  // a spinning process ends with SIGALRM instead
    (void)page[0];
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

// AddressSanitizer's allocator maps regions of its own as a test allocates, so a count of
// every mapping of the process means something only without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

int mappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);)
    if (path.empty() || line.find(path) != std::string::npos) ++count;
  return count;
}

// A process that polls while the bank is replaced again and again holds one mapping of a
// bank file, and the process's mappings stay few: what replaced banks leave is zeros.
TEST_F(DriverTest, ReplacedBanksLetGoOfTheirFiles) {
  const int before = mappingsOf("");
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(unlink(bank_.c_str()) == 0 || errno == ENOENT);
    addCard("Rig A");
    quennet::lookAgain();
    ASSERT_EQ(GetNumCards(), 1);
    RelInPortL(0, quennet::kInputOffset);
  }
  EXPECT_LE(mappingsOf(folder_), 17);
  if (!kUnderAddressSanitizer) {
    EXPECT_LE(mappingsOf(""), before + 17);
  }
}

// A caller that loaded a bank and went on only after it was replaced: its reads give 0 and
// its writes go nowhere, at whatever time it goes on, since the addresses stay mapped.
TEST_F(DriverTest, ARetiredBankReadsAsNoBank) {
  addCard("Rig A");
  ASSERT_EQ(RelOutPortL(0, quennet::kOutputOffset, 0x5), 1u);
  // Never destroyed once retired, and kept reachable, as the library keeps its own.
  static auto& kept = *new std::vector<std::unique_ptr<Bank>>;
  auto opened = Bank::open(bank_);
  ASSERT_TRUE(opened);
  kept.push_back(std::move(*opened));
  Bank* bank = kept.back().get();
  ASSERT_NE(bank, nullptr);
  quennet::CardRecord& card = bank->card(0);
  ASSERT_EQ(quennet::readRegister(card, quennet::kOutputOffset), 0x5u);
  ASSERT_EQ(mappingsOf(bank_), 2);  // the library's and this one

  bank->retire();
  EXPECT_FALSE(bank->valid());
  EXPECT_EQ(quennet::readRegister(card, quennet::kOutputOffset), 0u);
  quennet::writeRegister(card, quennet::kOutputOffset, 0x7);
  EXPECT_EQ(RelInPortL(0, quennet::kOutputOffset), 0x5u) << "a late write reached the file";
  EXPECT_EQ(mappingsOf(bank_), 1);
  bank->unguard();
}
