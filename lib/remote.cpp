// A remote card is a Modbus TCP device with 12 discrete inputs and 12 coils: offset 4 reads
// the inputs, offset 0 the coils, and a write of offset 0 sets the coils this process changed.
// One loop of the library does the talking for every device, so no call but a short wait in
// write() waits on the network.
#include "remote.h"

#include <chrono>
#include <memory>
#include <vector>

#include "found_cards.h"
#include "modbus_link.h"
#include "table.h"
#include "text.h"

namespace quennet {
namespace {

// How long a write through the four calls waits for the device's answer at most.
constexpr auto kPromptAnswer = std::chrono::milliseconds(100);

// "10.0.0.7:1502/1", "[fd00::7]:502/3", escaped: a host may hold any byte but a blank.
std::string placeOf(const ModbusDevice& device) {
  const std::string host = escapeControls(device.host);
  const bool v6 = device.host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(device.port) + "/" +
         std::to_string(device.unit);
}

std::string nameOf(const RemoteCardLine& line) {
  const bool v6 = line.device.host.find(':') != std::string::npos;
  return line.name + " " + (v6 ? "[" + line.device.host + "]" : line.device.host) + ":" +
         std::to_string(line.device.port) + "/" + std::to_string(line.device.unit);
}

class RemoteCard final : public Card {
 public:
  explicit RemoteCard(const RemoteCardLine& line)
      : identity_{line.deviceId, nameOf(line), &remoteKind, placeOf(line.device)}, link_(line.device) {}

  void start() { link_.start(); }

  const CardIdentity& identity() const override { return identity_; }
  bool usable() override { return link_.up(); }
  std::string fault() override { return link_.fault(); }

  uint32_t read(uint32_t offset) override {
    if (offset == kInputOffset) return link_.inputs();
    if (offset == kOutputOffset) return link_.coils();
    return 0;
  }

  // A caller of the four calls learns a prompt device's refusal from the write itself (the
  // Switchbox puts the box back and says so): it waits a moment for the device's answer,
  // never longer, and a slower answer goes on in the background.
  bool write(uint32_t offset, uint32_t value) override {
    if (offset != kOutputOffset) return false;
    const uint64_t sequence = link_.writeCoils(value);
    if (!sequence) return false;
    const Delivery::State state = link_.follow(sequence, Clock::now() + kPromptAnswer).state;
    return state == Delivery::State::kTaken || state == Delivery::State::kPending;
  }

  Delivery send(uint32_t offset, uint32_t value) override {
    if (offset != kOutputOffset)
      return {Delivery::State::kRefused, 0,
              "offset " + std::to_string(offset) + " takes no writes on a remote card; offset 0 sets its coils"};
    if (const uint64_t sequence = link_.writeCoils(value)) return {Delivery::State::kPending, sequence, {}};
    return {Delivery::State::kRefused, 0, link_.fault()};
  }

  Delivery sendOutputs(uint32_t mask, uint32_t bits) override {
    if (const uint64_t sequence = link_.writeCoilBits(mask, bits)) return {Delivery::State::kPending, sequence, {}};
    return {Delivery::State::kRefused, 0, link_.fault()};
  }

  Delivery follow(uint64_t sequence, Clock::time_point then) override { return link_.follow(sequence, then); }

  void flush(Clock::time_point then) { link_.flush(then); }

 private:
  const CardIdentity identity_;
  ModbusLink link_;
};

// Every device of the table is contacted at once, so that a first call waits for the
// slowest of them only, not for each in turn.
FoundCards<RemoteCard>::List findRemoteCards() {
  FoundCards<RemoteCard>::List found;
  for (const RemoteCardLine& line : boardTable().remotes) found.push_back(std::make_unique<RemoteCard>(line));
  for (const auto& card : found) card->start();
  return found;
}

FoundCards<RemoteCard> remoteCards(findRemoteCards);

// A program that writes and ends (quennet write) means the word to land: on the way out, the
// words written so far go out first, waiting at most a second.
struct FlushAtExit {
  ~FlushAtExit() {
    const auto then = Card::Clock::now() + std::chrono::seconds(1);
    if (const auto* found = remoteCards.ifFound())
      for (const auto& card : *found) card->flush(then);
  }
} flushAtExit;

}  // namespace

const CardKind remoteKind{
    .name = "modbus",
    .count = [] { return remoteCards.count(); },
    .card = [](int32_t index) -> Card* { return remoteCards.at(index); },
    .forget = [] { remoteCards.forget(); },
    .comesBack = true,
};

}  // namespace quennet
