// Remote cards on devices that misbehave as real ones do (late, refusing or dropping writes,
// silent, answering for another unit), through the four calls and the card's own account of
// a write: no acknowledged output is lost, and no refused write counts as done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

namespace {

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

}  // namespace
