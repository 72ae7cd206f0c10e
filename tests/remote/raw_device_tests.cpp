// RawDevice as the tests use it: its options and run-time calls reach the device, seen from a
// raw socket on 127.0.0.1 (the protocol itself is checked against pymodbus's client by
// raw_device_check.py).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "raw_device.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How one request ended: the whole answer arrived, the peer closed first, the wait ran out, or
// connect failed.
enum class Outcome { Answered, Closed, NoAnswer, Refused };

struct Exchange {
  Outcome outcome = Outcome::NoAnswer;
  std::string answer;
  std::chrono::milliseconds took{0};
};

std::string frame(uint16_t transaction, uint8_t unit, const std::string& pdu) {
  // The MBAP length counts the unit byte plus the PDU, hence +1; the protocol id is 0 and fields
  // are big-endian. A 5-byte PDU gives length 6 and a 12-byte frame.
  const auto length = static_cast<uint16_t>(pdu.size() + 1);
  const char header[] = {static_cast<char>(transaction >> 8), static_cast<char>(transaction & 0xFF), 0, 0,
                         static_cast<char>(length >> 8), static_cast<char>(length & 0xFF),
                         static_cast<char>(unit)};
  return std::string(header, sizeof header) + pdu;
}

// One request on a connection of its own; waits for the whole answer (its size known), for the
// connection to close, or for `wait` to pass.
Exchange exchange(uint16_t port, const std::string& request, std::size_t answerSize,
                  std::chrono::milliseconds wait = 2000ms) {
  Exchange result;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const auto start = Clock::now();
  // Any connect failure counts as Refused; the clock starts before connect, so took includes
  // connecting.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    result.outcome = Outcome::Refused;
    return result;
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  pollfd readable{fd, POLLIN, 0};
  // Loops until answerSize bytes are in; the time left is recomputed each pass, so the polls
  // together stay within wait.
  while (result.answer.size() < answerSize) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + wait - Clock::now());
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[260];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // recv returning 0 (peer closed) or an error ends the exchange as Closed with whatever arrived
    // so far.
    if (got <= 0) {
      result.outcome = Outcome::Closed;
      break;
    }
    result.answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Answered only on an exact size match; a partial answer keeps NoAnswer after a timeout, Closed
  // after a close.
  if (result.answer.size() == answerSize) result.outcome = Outcome::Answered;
  return result;
}

const uint8_t kUnit = 3;
const int kFirstInput = 100, kFirstCoil = 200;

std::string readPdu(uint8_t function, int address) {
  // A read of 12 bits: function code, big-endian start address, then the big-endian quantity 0,
  // 12.
  return {static_cast<char>(function), static_cast<char>(address >> 8), static_cast<char>(address & 0xFF), 0, 12};
}

// Turns coil 0 on.
const std::string kWriteCoil = frame(0x1234, kUnit, {5, 0, static_cast<char>(kFirstCoil), '\xFF', 0});

RawDevice::Options options() {
  // Inputs 0x5A5 and coils 0x002 (coil 1 on) are distinct values to check; kWriteCoil turns coil 0
  // on, giving 0x003.
  return {.unit = kUnit, .firstInput = kFirstInput, .firstCoil = kFirstCoil, .inputs = 0x5A5, .coils = 0x002};
}

TEST(RawDevice, OptionsAndStateReachTheDevice) {
  RawDevice device;
  ASSERT_TRUE(device.start(options()));
  // Twelve inputs fit in two bytes, low byte first: 0x5A5 answers byte count 2, then 0xA5 and
  // 0x05, a frame of 7 + 4 = 11 bytes.
  const auto inputs = exchange(device.port(), frame(1, kUnit, readPdu(2, kFirstInput)), 11);
  EXPECT_EQ(inputs.answer, frame(1, kUnit, {2, 2, '\xA5', 5}));
  EXPECT_EQ(exchange(device.port(), frame(2, kUnit, readPdu(1, kFirstCoil)), 11).answer,
            frame(2, kUnit, {1, 2, 2, 0}));
  // The answer to a single-coil write echoes the request, all 12 bytes.
  EXPECT_EQ(exchange(device.port(), kWriteCoil, 12).answer, kWriteCoil);
  EXPECT_EQ(device.coils(), 0x003u);
  EXPECT_EQ(device.writes(), 1);
  // Three Modbus requests so far, one with function 5; the control-port commands in between are
  // not counted.
  EXPECT_EQ(device.requests(), 3);
  EXPECT_EQ(device.requests(5), 1);
  device.setInputs(0x00F);
  EXPECT_EQ(exchange(device.port(), frame(3, kUnit, readPdu(2, kFirstInput)), 11).answer,
            frame(3, kUnit, {2, 2, 0x0F, 0}));
}

TEST(RawDevice, StopsAtOnceAndStartsAgainOnTheSamePort) {
  RawDevice device;
  ASSERT_TRUE(device.start(options()));
  exchange(device.port(), kWriteCoil, 12);
  device.stop();
  // The killed child no longer listens, so connect is refused; port() still holds the old port.
  EXPECT_EQ(exchange(device.port(), kWriteCoil, 12).outcome, Outcome::Refused);
  RawDevice::Options again = options();
  again.port = device.port();
  ASSERT_TRUE(device.start(again));
  EXPECT_EQ(device.port(), again.port);
  EXPECT_EQ(device.coils(), 0x002u) << "a new device, in the state it starts in";
  EXPECT_EQ(exchange(device.port(), kWriteCoil, 12).outcome, Outcome::Answered);
}

// Each misbehaviour, set as an option and by its call at run time, then turned off by the call;
// seen on the coil write, which changes the coils only when answered normally.
TEST(RawDevice, MisbehavesAsToldAtStartAndAtRunTime) {
  struct Case {
    const char* name;
    std::function<void(RawDevice::Options&)> atStart;
    std::function<void(RawDevice&, bool)> atRunTime;
    Outcome outcome;
    std::string answer;  // when answered
    bool writes;         // whether the coil was written
    std::chrono::milliseconds late{0};
  };
  // An exception answer: the function code with its high bit set (0x85), then exception code 4.
  const std::string refused = frame(0x1234, kUnit, {'\x85', 4});
  // The same echo but carrying unit kUnit + 1, as wrongUnit answers.
  const std::string otherUnit = frame(0x1234, kUnit + 1, kWriteCoil.substr(7));
  const Case cases[] = {
      {"delay", [](auto& o) { o.delay = 300ms; }, [](RawDevice& d, bool on) { d.setDelay(on ? 300ms : 0ms); },
       Outcome::Answered, kWriteCoil, true, 300ms},
      {"refuse writes", [](auto& o) { o.refuseWrites = true; }, [](RawDevice& d, bool on) { d.refuseWrites(on); },
       Outcome::Answered, refused, false},
      {"drop writes", [](auto& o) { o.dropWrites = true; }, [](RawDevice& d, bool on) { d.dropWrites(on); },
       Outcome::Closed, "", false},
      {"silent", [](auto& o) { o.silent = true; }, [](RawDevice& d, bool on) { d.silent(on); },
       Outcome::NoAnswer, "", false},
      {"refuse connections", [](auto& o) { o.refuseConnections = true; },
       [](RawDevice& d, bool on) { d.refuseConnections(on); }, Outcome::Refused, "", false},
      {"wrong unit", [](auto& o) { o.wrongUnit = true; }, [](RawDevice& d, bool on) { d.wrongUnit(on); },
       Outcome::Answered, otherUnit, true},
  };
  for (const Case& c : cases) {
    // Each case runs twice on a fresh device: misbehaving from its options, then switched on by
    // the run-time call.
    for (const bool atStart : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (atStart ? ", set at start" : ", set at run time"));
      RawDevice device;
      RawDevice::Options start = options();
      if (atStart) c.atStart(start);
      ASSERT_TRUE(device.start(start));
      if (!atStart) c.atRunTime(device, true);
      // Cases expecting no answer wait for a full 12-byte echo that never comes; the 1 s wait
      // bounds the silent case.
      const Exchange seen = exchange(device.port(), kWriteCoil, c.answer.empty() ? 12 : c.answer.size(), 1000ms);
      EXPECT_EQ(seen.outcome, c.outcome);
      EXPECT_EQ(seen.answer, c.answer);
      // took must reach the case's lateness, which is zero for every case but delay.
      EXPECT_GE(seen.took, c.late);
      EXPECT_EQ(device.coils(), c.writes ? 0x003u : 0x002u);
      EXPECT_EQ(device.writes(), c.writes ? 1 : 0);
      // A refused connection never reaches the request counter; every other case, silent included,
      // counts the one request it received.
      EXPECT_EQ(device.requests(5), c.outcome == Outcome::Refused ? 0 : 1);

      // The run-time call must turn the misbehaviour off in both rounds, also when it came from
      // the options.
      c.atRunTime(device, false);
      EXPECT_EQ(exchange(device.port(), kWriteCoil, 12).answer, kWriteCoil) << "turned off";
    }
  }
}

}  // namespace
