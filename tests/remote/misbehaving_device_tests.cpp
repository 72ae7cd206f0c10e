// Remote cards on devices that misbehave as real ones do (late, busy, refusing or dropping
// writes, silent, answering for another unit), through the four calls, the card's own account
// of a write and the quennet binary: no acknowledged output is lost, no refused write counts
// as done, and two programs switching different outputs of one device never undo each other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "Quennet.h"
#include "numbering.h"
#include "device_process.h"
#include "raw_device.h"
#include "sysfs_test.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = quennet::Delivery::State;

extern char** environ;

namespace {

// quennet run as a user runs it, its standard error kept in a file.
class Tool {
 public:
  Tool(const std::vector<std::string>& args, std::string errPath) : errPath_(std::move(errPath)) {
    std::vector<char*> argv{const_cast<char*>(QUENNET_TOOL)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, QUENNET_TOOL, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
  }
  ~Tool() {
    if (pid_ > 0) kill(pid_, SIGKILL), finish();
  }
  void signal(int number) { kill(pid_, number); }
  // The exit status, or -1 when it did not exit (a signal ended it).
  int finish() {
    int status = 0;
    const bool exited = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
  }
  std::string err() const {
    std::ifstream in(errPath_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
};

class MisbehavingDeviceTest : public SysfsTest {
 protected:
  void useDevice(const RawDevice& device, int unit = 1) {
    sysfs().writeTable("modbus:127.0.0.1:" + std::to_string(device.port()) + "  " + std::to_string(unit) +
                       "  0x0FC0  Rig\n");
    quennet::lookAgain();
  }

  // A write followed to the device's answer, as quennet write and serve follow it.
  static quennet::Delivery writeAndFollow(uint32_t word) {
    quennet::Card* card = quennet::findCard(0);
    if (!card) return {State::kRefused, 0, "no card"};
    quennet::Delivery delivery = card->send(0, word);
    if (delivery.state == State::kPending) delivery = card->follow(delivery.sequence, Clock::now() + 3s);
    return delivery;
  }

  // Switches outputs on one by one as the Switchbox does on each click (read the register,
  // set one bit, write the word), a random 13 to 31 ms apart.
  static void switchOnOneByOne(int first) {
    std::minstd_rand gaps(7);
    for (int k = first; k < quennet::kChannels; ++k) {
      const uint32_t word = RelInPortL(0, 0);
      EXPECT_EQ(RelOutPortL(0, 0, word | 1u << k), 1u) << "output " << k;
      std::this_thread::sleep_for(std::chrono::milliseconds(13 + gaps() % 19));
    }
  }
};

struct Misbehaviour {
  const char* name;
  RawDevice::Options device;
  bool usable;        // the card can be used at all
  State write;        // what becomes of a word written, when it can
  std::string fault;  // part of why not, or of why the write did not land
};

void PrintTo(const Misbehaviour& misbehaviour, std::ostream* out) { *out << misbehaviour.name; }

class MisbehaviourTest : public MisbehavingDeviceTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehaviourTest, NoAcknowledgedOutputIsLostAndNoRefusedWriteIsDone) {
  const Misbehaviour& p = GetParam();
  RawDevice device;
  RawDevice::Options options = p.device;
  options.inputs = 0x5A5;
  ASSERT_TRUE(device.start(options));
  useDevice(device);

  quennet::Card* card = quennet::findCard(0);
  ASSERT_TRUE(card);
  EXPECT_EQ(info(0).has_value(), p.usable) << card->fault();
  if (!p.usable) {
    EXPECT_NE(card->fault().find(p.fault), std::string::npos) << card->fault();
    EXPECT_EQ(RelInPortL(0, 4), 0u);
    EXPECT_EQ(RelOutPortL(0, 0, 1), 0u);
    EXPECT_EQ(writeAndFollow(1).state, State::kRefused);
    return;
  }
  EXPECT_EQ(RelInPortL(0, 4), 0x5A5u);

  const quennet::Delivery first = writeAndFollow(0x00F);
  EXPECT_EQ(first.state, p.write) << first.why;
  EXPECT_NE(first.why.find(p.fault), std::string::npos) << first.why;
  if (p.write != State::kTaken) {
    EXPECT_EQ(device.coils(), 0u);
    EXPECT_TRUE(eventually([] { return RelInPortL(0, 0) == 0; })) << "offset 0 shows what the device holds";
    return;
  }
  EXPECT_EQ(device.coils(), 0x00Fu);

  // Each word read back includes every bit acknowledged before it, so the device ends with all.
  switchOnOneByOne(4);
  EXPECT_TRUE(eventually([&] { return device.coils() == 0xFFFu; })) << std::hex << device.coils();
  EXPECT_EQ(RelInPortL(0, 0), 0xFFFu);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, MisbehaviourTest,
    ::testing::Values(
        Misbehaviour{"Prompt", {}, true, State::kTaken, ""},
        Misbehaviour{"Late10ms", {.delay = 10ms}, true, State::kTaken, ""},
        Misbehaviour{"Late100ms", {.delay = 100ms}, true, State::kTaken, ""},
        Misbehaviour{"Late300ms", {.delay = 300ms}, true, State::kTaken, ""},
        Misbehaviour{"BusyEveryFourthAnswer", {.busyEvery = 4}, true, State::kTaken, ""},
        Misbehaviour{"BusyEveryOtherAnswer", {.busyEvery = 2}, true, State::kTaken, ""},
        Misbehaviour{"AlwaysBusy", {.busyEvery = 1}, false, State::kRefused, "stayed busy"},
        Misbehaviour{"RefusesWrites", {.refuseWrites = true}, true, State::kRefused, "refused the write: exception 0x04"},
        Misbehaviour{"DropsWrites", {.dropWrites = true}, true, State::kNoAnswer, "writing coils"},
        Misbehaviour{"Silent", {.silent = true}, false, State::kRefused, "no answer within 1 s"},
        Misbehaviour{"AnswersForAnotherUnit", {.wrongUnit = true}, false, State::kRefused, "an answer from unit 2, not 1"},
        Misbehaviour{"RefusesConnections", {.refuseConnections = true}, false, State::kRefused, "cannot connect"}),
    [](const auto& test) { return std::string(test.param.name); });

// A device that stalls is down within about a second (one answer's wait), not two; it is
// served again once it answers.
TEST_F(MisbehavingDeviceTest, AStalledDeviceIsDownWithinASecondAndBackWhenItAnswers) {
  RawDevice device;
  ASSERT_TRUE(device.start({.inputs = 0x0F0}));
  useDevice(device);
  ASSERT_EQ(RelInPortL(0, 4), 0x0F0u);

  device.silent(true);
  const auto stalled = Clock::now();
  ASSERT_TRUE(eventually([] { return RelInPortL(0, 4) == 0; }));
  EXPECT_LT(Clock::now() - stalled, 1800ms) << "the last inputs were shown for too long";
  EXPECT_FALSE(info(0));

  device.silent(false);
  EXPECT_TRUE(eventually([] { return RelInPortL(0, 4) == 0x0F0u; }));
  EXPECT_TRUE(info(0));
}

// Every device of the table is contacted at once: a table of silent devices costs about
// one answer's wait in all, not one each.
TEST_F(MisbehavingDeviceTest, SilentDevicesAreWaitedForTogether) {
  constexpr int kDevices = 8;
  std::vector<int> listeners;
  std::string table;
  for (int i = 0; i < kDevices; ++i) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);  // connections are taken, requests never answered
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    listeners.push_back(listener);
    table += "modbus:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "  1  0x0FC0  Silent\n";
  }
  sysfs().writeTable(table);
  quennet::lookAgain();

  const auto start = Clock::now();
  ASSERT_EQ(GetNumCards(), kDevices);
  for (int card = 0; card < kDevices; ++card) EXPECT_FALSE(info(card));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kDevices / 2)) << "the devices were waited for one by one";
  quennet::lookAgain();
  for (int listener : listeners) close(listener);
}

// Busy is "ask again", not "gone": a device that answers every fourth request busy stays
// usable, never reads as 0, and a write it answers busy goes again until it lands.
TEST_F(MisbehavingDeviceTest, ABusyAnswerIsNoFlapAndABusyWriteGoesAgain) {
  RawDevice device;
  ASSERT_TRUE(device.start({.inputs = 0x5A5, .busyEvery = 4}));
  useDevice(device);
  ASSERT_EQ(RelInPortL(0, 4), 0x5A5u);
  int downs = 0, zeros = 0;
  for (int tick = 0; tick < 100; ++tick) {  // 1.5 s of the window's ticks
    downs += !info(0);
    zeros += RelInPortL(0, 4) != 0x5A5u;
    if (tick % 10 == 0) {
      EXPECT_EQ(writeAndFollow(tick % 20 ? 0x00F : 0x0F0).state, State::kTaken) << tick;
    }
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_EQ(downs, 0) << "the card flapped";
  EXPECT_EQ(zeros, 0) << "the inputs read other than they are";
  EXPECT_GT(device.requests(), 80) << "the device was not asked as often as the card was read";

  // Busy for good: the write fails as busy within its bound, and then the card is down.
  device.setBusyEvery(1);
  const auto start = Clock::now();
  const quennet::Delivery write = writeAndFollow(0x800);
  EXPECT_EQ(write.state, State::kRefused);
  EXPECT_NE(write.why.find("the device stayed busy"), std::string::npos) << write.why;
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_TRUE(eventually([] { return !info(0); }));
  device.setBusyEvery(0);
  EXPECT_TRUE(eventually([] { return info(0).has_value(); }));
}

// Two programs on one device, switching different outputs: this process toggles output 0 as
// the Switchbox does (read, change a bit, write the word) while quennet pulse holds output
// 11 on. Neither ever writes the other's output, at any speed of the device.
class TwoWritersTest : public MisbehavingDeviceTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(TwoWritersTest, NeverUndoEachOther) {
  RawDevice device;
  ASSERT_TRUE(device.start({.delay = GetParam()}));
  useDevice(device);
  Tool holder({"pulse", "0", "11", "60s"}, folder_ + "/err");
  ASSERT_TRUE(eventually([&] { return device.coils() & 0x800; }, 5000ms)) << holder.err();

  uint32_t last = 0;
  for (int k = 0; k < 30; ++k) {
    last = RelInPortL(0, 0) ^ 1;
    ASSERT_EQ(RelOutPortL(0, 0, last), 1u);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(eventually([&] { return (device.coils() & 1) == (last & 1); }, 5000ms));
  EXPECT_TRUE(device.coils() & 0x800) << "output 11 was undone";
  EXPECT_EQ(device.writes(11), 1) << "output 11 was written by the program that did not switch it";

  holder.signal(SIGTERM);
  EXPECT_EQ(holder.finish(), 1) << holder.err();
  EXPECT_EQ(device.coils() & 0x800, 0u) << holder.err();
  EXPECT_EQ(device.writes(11), 2);
  EXPECT_EQ(RelInPortL(0, 0) & 1, last & 1);
}

INSTANTIATE_TEST_SUITE_P(Devices, TwoWritersTest, ::testing::Values(10ms, 300ms),
                         [](const auto& test) { return "Late" + std::to_string(test.param.count()) + "ms"; });

// pulse follows every switch to the device's answer: a refused one ends it with the reason,
// and the output is put back at rest when the device lets it.
TEST_F(MisbehavingDeviceTest, PulseOnARefusingDeviceFailsWithTheReason) {
  RawDevice device;
  ASSERT_TRUE(device.start({.refuseWrites = true}));
  useDevice(device);
  Tool refused({"pulse", "0", "5", "50ms"}, folder_ + "/err");
  EXPECT_EQ(refused.finish(), 1);
  EXPECT_NE(refused.err().find("refused the write: exception 0x04"), std::string::npos) << refused.err();
  EXPECT_NE(refused.err().find("out5 could not be put back off"), std::string::npos) << refused.err();

  // On taken, then off refused for a moment: the rest is tried again and lands.
  device.refuseWrites(false);
  Tool late({"pulse", "0", "5", "1500ms"}, folder_ + "/err2");
  ASSERT_TRUE(eventually([&] { return device.coils() & 0x020; }));
  device.refuseWrites(true);
  std::this_thread::sleep_for(1800ms);
  device.refuseWrites(false);
  EXPECT_EQ(late.finish(), 1);
  EXPECT_NE(late.err().find("refused the write"), std::string::npos) << late.err();
  EXPECT_NE(late.err().find("out5 is back off"), std::string::npos) << late.err();
  EXPECT_EQ(device.coils(), 0u);
}

// Every signal that would end pulse puts the output back at rest first.
class PulseSignalTest : public MisbehavingDeviceTest, public ::testing::WithParamInterface<int> {};

TEST_P(PulseSignalTest, RestoresTheRestingLevelBeforeItExits) {
  const int signal = GetParam();
  RawDevice device;
  ASSERT_TRUE(device.start({.coils = 0x001}));
  useDevice(device);
  Tool pulse({"pulse", "0", "5", "30s", "--low"}, folder_ + "/err");
  // Active low: it rests on, and the pulse switches it off.
  ASSERT_TRUE(eventually([&] { return device.writes(5) == 1; })) << pulse.err();
  EXPECT_EQ(device.coils(), 0x001u);
  pulse.signal(signal);
  EXPECT_EQ(pulse.finish(), signal == SIGINT || signal == SIGTERM ? 1 : 128 + signal) << pulse.err();
  EXPECT_EQ(device.coils(), 0x021u) << pulse.err();
  EXPECT_NE(pulse.err().find("out5 is back on"), std::string::npos) << pulse.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, PulseSignalTest,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

}  // namespace
