// Remote cards through the four calls, against pymodbus's Modbus TCP server on loopback: the
// board table's modbus lines, numbering, the register mapping, and a device that is down at
// start, goes away, comes back or never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "Quennet.h"
#include "bank_testing.h"
#include "device_process.h"
#include "numbering.h"
#include "sysfs_test.h"
#include "table.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time of call in whole milliseconds, on the steady clock.
template <typename Call>
std::chrono::milliseconds timed(Call call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class RemoteTest : public SysfsTest {
 protected:
  // Writes the board table through the sysfs fixture, then calls quennet::lookAgain(); each test
  // calls this before counting or addressing cards.
  void writeTable(const std::string& text) {
    sysfs_->writeTable(text);
    quennet::lookAgain();
  }
};

TEST_F(RemoteTest, BoardsThenRemoteCardsInTableOrderThenSimulatedCards) {
  DeviceProcess first, second;
  ASSERT_TRUE(first.start({.unit = 3, .firstInput = 100, .firstCoil = 200, .inputs = 0x111}));
  ASSERT_TRUE(second.start({.host = "::1", .inputs = 0x222}));
  sysfs_->addDevice("0000:01:00.0", 0x1a2b, 0x0fc0, {{2, 64, kIoBar}});
  addCard("Sim");
  writeTable("modbus:127.0.0.1:" + std::to_string(first.port()) + "  3@100,200  0x0FC0  Rig 7\n" +
             "1a2b:0fc0  2  0x0FC0  DIO\n" +
             "modbus:[::1]:" + std::to_string(second.port()) + "  1  0x0A20  Rig 8 I/O module\n");

  // The PCI board comes first although its line sits between the two modbus lines, then the remote
  // cards in table order, then the simulated card.
  ASSERT_EQ(GetNumCards(), 4);
  EXPECT_EQ(info(0), (Info{0x0FC0, "DIO 0000:01:00.0"}));
  // A remote card's name is the table's name followed by host:port/unit; an IPv6 host keeps its
  // brackets.
  EXPECT_EQ(info(1), (Info{0x0FC0, "Rig 7 127.0.0.1:" + std::to_string(first.port()) + "/3"}));
  EXPECT_EQ(info(2), (Info{0x0A20, "Rig 8 I/O module [::1]:" + std::to_string(second.port()) + "/1"}));
  EXPECT_EQ(info(3), (Info{0x0FC0, "Sim"}));
  // Offset 4 reads the device's discrete inputs.
  EXPECT_EQ(RelInPortL(1, 4), 0x111u);
  EXPECT_EQ(RelInPortL(2, 4), 0x222u);
}

TEST_F(RemoteTest, InputsAtOffset4CoilsAtOffset0AndOnlyTheChangedCoilsWritten) {
  DeviceProcess device;
  // Unit 3, inputs from address 100 and coils from 200, starting at inputs 0x805 and coils 0x003.
  ASSERT_TRUE(device.start({.unit = 3, .firstInput = 100, .firstCoil = 200, .inputs = 0x805, .coils = 0x003}));
  writeTable("modbus:127.0.0.1:" + std::to_string(device.port()) + " 3@100,200 0x0FC0 Rig 7\n");

  // The first call waits for the device's first answer: no guess at open.
  EXPECT_EQ(RelInPortL(0, 0), 0x003u);
  EXPECT_EQ(RelInPortL(0, 4), 0x805u);
  // Only bits 0 to 11 count, so 0xFFFFF00A writes coils 0x00A; 1 means the write was taken.
  EXPECT_EQ(RelOutPortL(0, 0, 0xFFFFF00A), 1u);
  EXPECT_EQ(RelInPortL(0, 0), 0x00Au) << "the word is read back at once, bits 0 to 11";
  // The device sees the write later than the card's read-back, so the check polls.
  EXPECT_TRUE(eventually([&] { return device.coils() == 0x00A; }));

  // Other offsets read 0 and write nothing; the inputs cannot be written.
  for (uint32_t offset = 8; offset < 32; offset += 4) {
    EXPECT_EQ(RelInPortL(0, offset), 0u) << offset;
    EXPECT_EQ(RelOutPortL(0, offset, 0xFFF), 0u) << offset;
  }
  // Offset 4 holds the inputs, which cannot be written.
  EXPECT_EQ(RelOutPortL(0, 4, 0xFFF), 0u);
  // An offset that is not a multiple of 4 writes nothing either.
  EXPECT_EQ(RelOutPortL(0, 2, 0xFFF), 0u);
  // A pause for any stray write to reach the device before the writes are counted.
  std::this_thread::sleep_for(50ms);
  // 0x003 to 0x00A changes coils 0 and 3 only: a request for each, none covering coil 1 or 2.
  EXPECT_EQ(device.writes(), 2);
  EXPECT_EQ(device.coils(), 0x00Au);

  device.setInputs(0x3F0);
  EXPECT_TRUE(eventually([&] { return RelInPortL(0, 4) == 0x3F0; }));
}

TEST_F(RemoteTest, TheLastWordWrittenIsTheFinalState) {
  DeviceProcess device;
  ASSERT_TRUE(device.start({}));
  writeTable("modbus:127.0.0.1:" + std::to_string(device.port()) + " 1 0x0FC0 Rig\n");
  int words = 0;
  // Words 0, 7, 14, ... up to 0xFFF, 586 of them; each must be taken.
  for (uint32_t word = 0; word <= 0xFFF; word += 7, ++words) ASSERT_EQ(RelOutPortL(0, 0, word), 1u);
  ASSERT_EQ(RelOutPortL(0, 0, 0x5A5), 1u);
  EXPECT_EQ(RelInPortL(0, 0), 0x5A5u);
  EXPECT_TRUE(eventually([&] { return device.coils() == 0x5A5; }));
  // A pause after the device settles, so that a write still on its way would show in the second
  // read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(RelInPortL(0, 0), 0x5A5u);
  // Each word's changed coils go out in runs of neighbours: six at most among twelve coils.
  EXPECT_LE(device.writes(), 6 * (words + 1));
}

TEST_F(RemoteTest, ADeviceDownAtStartKeepsItsNumberAndIsServedOnceItAnswers) {
  // A port with nothing listening, reused below for the device.
  const uint16_t port = unusedPort();
  addCard("Sim");
  writeTable("modbus:127.0.0.1:" + std::to_string(port) + " 1 0x0FC0 Rig\n");
  ASSERT_EQ(GetNumCards(), 2);
  // While the device is away info(0) is nullopt, and finding that out takes well under 250 ms.
  EXPECT_LT(timed([] { EXPECT_EQ(info(0), std::nullopt); }), 250ms) << "a refused connection is known at once";
  EXPECT_EQ(RelInPortL(0, 4), 0u);
  EXPECT_EQ(RelOutPortL(0, 0, 0x1), 0u) << "nothing is written while the device is away";
  EXPECT_EQ(info(1), (Info{0x0FC0, "Sim"}));

  DeviceProcess device;
  ASSERT_TRUE(device.start({.port = port, .inputs = 0x00C}));
  // The card reconnects on its own; the 2.5 s window bounds how long it takes to find the device
  // answering.
  EXPECT_TRUE(eventually([] { return info(0).has_value(); }, 2500ms));
  EXPECT_EQ(RelInPortL(0, 4), 0x00Cu);
  EXPECT_EQ(device.writes(), 0) << "the refused write never went out";
}

TEST_F(RemoteTest, ADeviceThatGoesAwayReadsZeroUntilItComesBack) {
  DeviceProcess device;
  ASSERT_TRUE(device.start({.inputs = 0x0F0}));
  const uint16_t port = device.port();
  writeTable("modbus:127.0.0.1:" + std::to_string(port) + " 1 0x0FC0 Rig\n");
  ASSERT_EQ(RelOutPortL(0, 0, 0x003), 1u);
  ASSERT_TRUE(eventually([&] { return device.coils() == 0x003; }));

  device.stop();
  // The killed device must be noticed within a second.
  EXPECT_TRUE(eventually([] { return !info(0); }, 1000ms));
  EXPECT_EQ(RelInPortL(0, 4), 0u);
  EXPECT_EQ(RelInPortL(0, 0), 0u);
  EXPECT_EQ(RelOutPortL(0, 0, 0x00F), 0u);

  // The same port, so the table line written before reaches the new device.
  ASSERT_TRUE(device.start({.port = port, .inputs = 0x00F}));
  EXPECT_TRUE(eventually([] { return RelInPortL(0, 4) == 0x00F; }, 2000ms));
  EXPECT_EQ(RelInPortL(0, 0), 0u) << "the device came back with its coils off";
  EXPECT_EQ(RelOutPortL(0, 0, 0x800), 1u);
  EXPECT_TRUE(eventually([&] { return device.coils() == 0x800; }));
  EXPECT_EQ(device.writes(), 1) << "nothing refused while it was away went out when it came back";
}

// A peer that takes the connection and never answers: the first call waits 250 ms at most,
// and no later call waits at all.
TEST_F(RemoteTest, ADeviceThatNeverAnswersHoldsUpNoCallButTheFirst) {
  // A loopback listener that never accepts or answers: the kernel completes connects into its
  // backlog of 4, so the card's connection opens but no reply ever comes.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // getsockname gives the port that bind chose for port 0.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  writeTable("modbus:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " 1 0x0FC0 Rig\n");

  // The first call waits for the first answer, which the link gives up on after a second;
  // no later call waits.
  const auto first = timed([] { EXPECT_EQ(RelInPortL(0, 4), 0u); });
  // At least 900 ms, since the first call waits until the link gives up after about a second.
  EXPECT_GE(first, 900ms);
  EXPECT_LT(first, 2000ms);
  // Twenty ticks 15 ms apart, each with a read, a write and an info call that must all return
  // within 100 ms.
  for (int tick = 0; tick < 20; ++tick) {
    EXPECT_LT(timed([] {
      EXPECT_EQ(RelInPortL(0, 4), 0u);
      EXPECT_EQ(RelOutPortL(0, 0, 1), 0u);
      EXPECT_EQ(info(0), std::nullopt);
    }), 100ms);
    std::this_thread::sleep_for(15ms);
  }
  quennet::lookAgain();
  close(listener);
}

// One board-table line and what parsing it must give: a fault text, or the remote card's device,
// id and name.
struct RemoteLine {
  const char* line;
  std::string fault;  // empty when the line is a remote card
  quennet::ModbusDevice device = {};
  uint32_t deviceId = 0;
  std::string name = {};
};

class RemoteLineTest : public ::testing::TestWithParam<RemoteLine> {};

TEST_P(RemoteLineTest, IsARemoteCardOrNamedWithItsFault) {
  const RemoteLine& p = GetParam();
  const quennet::BoardTable table = quennet::parseBoardTable(std::string("# header\n\n") + p.line, "t");
  // A modbus line never yields a board model.
  EXPECT_TRUE(table.models.empty());
  if (!p.fault.empty()) {
    EXPECT_EQ(table.faults, std::vector<std::string>{"t:3: " + p.fault});
    EXPECT_TRUE(table.remotes.empty());
    return;
  }
  EXPECT_EQ(table.faults, std::vector<std::string>{});
  ASSERT_EQ(table.remotes.size(), 1u);
  const quennet::RemoteCardLine& r = table.remotes[0];
  const quennet::ModbusDevice& d = r.device;
  // Comparing all fields as one tuple shows every field on a mismatch.
  EXPECT_EQ(std::tie(d.host, d.port, d.unit, d.firstInput, d.firstCoil, r.deviceId, r.name),
            std::tie(p.device.host, p.device.port, p.device.unit, p.device.firstInput, p.device.firstCoil,
                     p.deviceId, p.name));
}

// The port defaults to 502; addresses may be hex ("0x10" is 16); an id may be decimal (4032 is
// 0x0FC0); the highest address accepted is 65524, whose twelve bits end at 65535; control bytes in
// a host still parse.
INSTANTIATE_TEST_SUITE_P(
    Lines, RemoteLineTest,
    ::testing::Values(
        RemoteLine{"modbus:10.0.0.7:1502   1   0x0FC0  Rig 7", "", {"10.0.0.7", 1502, 1, 0, 0}, 0x0FC0, "Rig 7"},
        RemoteLine{"modbus:[fd00::7]  3@100,200  0x0FC0  Rig 8 I/O module", "", {"fd00::7", 502, 3, 100, 200},
                   0x0FC0, "Rig 8 I/O module"},
        RemoteLine{"modbus:[::1]:1502\t255@0x10,65524\t4032\trig", "", {"::1", 1502, 255, 16, 65524}, 4032, "rig"},
        RemoteLine{"modbus:rig9.lab 0 0x0FC0 Rig 9", "", {"rig9.lab", 502, 0, 0, 0}, 0x0FC0, "Rig 9"},
        RemoteLine{"modbus: 1 0x0FC0 X", "no host"},
        RemoteLine{"modbus::1502 1 0x0FC0 X", "no host"},
        RemoteLine{"modbus:[] 1 0x0FC0 X", "no host"},
        RemoteLine{"modbus:fd00::7 1 0x0FC0 X", "bad host 'fd00::7' (write an IPv6 address in brackets)"},
        RemoteLine{"modbus:[fd00::7 1 0x0FC0 X", "bad host '[fd00::7' (no closing bracket)"},
        RemoteLine{"modbus:[fd00::7]1502 1 0x0FC0 X", "bad host '[fd00::7]1502'"},
        RemoteLine{"modbus:rig: 1 0x0FC0 X", "bad port ''"},
        RemoteLine{"modbus:rig:0 1 0x0FC0 X", "bad port '0'"},
        RemoteLine{"modbus:rig:65536 1 0x0FC0 X", "bad port '65536'"},
        RemoteLine{"modbus:[::1]:http 1 0x0FC0 X", "bad port 'http'"},
        RemoteLine{"modbus:rig", "no unit"},
        RemoteLine{"modbus:rig\x01\x1b[2J 1 0x0FC0 X", "", {"rig\x01\x1b[2J", 502, 1, 0, 0}, 0x0FC0, "X"},
        RemoteLine{"modbus:rig 248 0x0FC0 X", "bad unit '248' (0 to 247, or 255)"},
        RemoteLine{"modbus:rig -1 0x0FC0 X", "bad unit '-1' (0 to 247, or 255)"},
        RemoteLine{"modbus:127.0.0.1:1502 0x0FC0 Missing unit",
                   "no unit: '0x0FC0' is a device id, so a field is missing (modbus:host[:port]  unit[@di,coil]  id  name)"},
        RemoteLine{"modbus:rig 1@100 0x0FC0 X",
                   "bad addresses '100' (first discrete input,first coil; each 0 to 65524)"},
        RemoteLine{"modbus:rig 1@65525,0 0x0FC0 X",
                   "bad addresses '65525,0' (first discrete input,first coil; each 0 to 65524)"},
        RemoteLine{"modbus:rig 1@0, 0x0FC0 X",
                   "bad addresses '0,' (first discrete input,first coil; each 0 to 65524)"},
        RemoteLine{"modbus:rig 1", "no device id"},
        RemoteLine{"modbus:rig 1 0xFC0X X", "bad device id '0xFC0X'"},
        RemoteLine{"modbus:rig 1 0x0FC0", "no name"}));

// A host no longer than a name can be is handed to the Modbus library, which would cut a
// longer one and print about it; a host is shown escaped wherever it is shown.
TEST_F(RemoteTest, HostsAreBoundedAndShownEscaped) {
  // A 255-byte host is accepted; at 256 bytes the fault shows only the first 32 bytes followed by
  // "...".
  const std::string longest(255, 'h');
  EXPECT_EQ(quennet::parseBoardTable("modbus:" + longest + " 1 0x0FC0 X", "t").remotes.size(), 1u);
  EXPECT_EQ(quennet::parseBoardTable("modbus:" + longest + "h 1 0x0FC0 X", "t").faults,
            std::vector<std::string>{"t:1: bad host '" + std::string(32, 'h') + "...' (longer than 255 bytes)"});

  // A host with control bytes under .invalid still makes a card, although it can never connect.
  writeTable("modbus:rig\x01\x1b[2J.invalid 1 0x0FC0 Rig\n");
  ASSERT_EQ(GetNumCards(), 1);
  quennet::Card* card = quennet::findCard(0);
  ASSERT_TRUE(card);
  // The place shows the control bytes as octal escapes.
  EXPECT_EQ(card->identity().place, "rig\\001\\033[2J.invalid:502/1");
  // The fault text carries no raw escape byte either.
  EXPECT_EQ(card->fault().find('\x1b'), std::string::npos) << card->fault();
}

}  // namespace
