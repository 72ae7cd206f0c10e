// A remote card is a Modbus TCP device with 12 discrete inputs and 12 coils: offset 4 reads
// the inputs, offset 0 the coils, and a write of offset 0 sets the 12 coils in one request.
// The link does the talking in a thread of its own, so no call waits on the network.
#include "remote.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "modbus_link.h"
#include "table.h"

namespace quennet {
namespace {

// "10.0.0.7:1502/1", "[fd00::7]:502/3"
std::string placeOf(const ModbusDevice& device) {
  const bool v6 = device.host.find(':') != std::string::npos;
  return (v6 ? "[" + device.host + "]" : device.host) + ":" + std::to_string(device.port) + "/" +
         std::to_string(device.unit);
}

class RemoteCard final : public Card {
 public:
  explicit RemoteCard(const RemoteCardLine& line)
      : deviceId_(line.deviceId), place_(placeOf(line.device)), name_(line.name + " " + place_),
        link_(line.device) {}

  CardDescription describe() const override { return {deviceId_, name_, "modbus", place_, link_.fault()}; }

  uint32_t read(uint32_t offset) override {
    if (offset == kInputOffset) return link_.inputs();
    if (offset == kOutputOffset) return link_.coils();
    return 0;
  }

  bool write(uint32_t offset, uint32_t value) override {
    return offset == kOutputOffset && link_.writeCoils(value);
  }

  void flush(ModbusLink::Clock::time_point then) { link_.flush(then); }

 private:
  const uint32_t deviceId_;
  const std::string place_;
  const std::string name_;
  // Describing a card starts its link, as any first use does.
  mutable ModbusLink link_;
};

// Made from the table once per process and never destroyed: calls may still arrive from
// other threads while the process exits.
using RemoteCards = std::vector<std::unique_ptr<RemoteCard>>;
std::atomic<RemoteCards*> foundCards{nullptr};
std::mutex cardsMutex;

// A program that writes and ends (quennet write) means the word to land: on the way out, the
// words written so far go out first, waiting at most a second.
struct FlushAtExit {
  ~FlushAtExit() {
    const auto then = ModbusLink::Clock::now() + std::chrono::seconds(1);
    if (auto* found = foundCards.load(std::memory_order_acquire))
      for (const auto& card : *found) card->flush(then);
  }
};

RemoteCards& cards() {
  if (auto* found = foundCards.load(std::memory_order_acquire)) return *found;
  std::lock_guard lock(cardsMutex);
  if (auto* found = foundCards.load(std::memory_order_acquire)) return *found;
  try {
    auto made = std::make_unique<RemoteCards>();
    for (const RemoteCardLine& line : boardTable().remotes)
      made->push_back(std::make_unique<RemoteCard>(line));
    static FlushAtExit flushAtExit;
    foundCards.store(made.get(), std::memory_order_release);
    return *made.release();
  } catch (...) {
    // Out of memory: no remote cards for now, and another look at the next call.
    static RemoteCards none;
    return none;
  }
}

int32_t remoteCount() { return static_cast<int32_t>(cards().size()); }

Card* remoteCard(int32_t index) {
  auto& found = cards();
  if (index < 0 || index >= static_cast<int32_t>(found.size())) return nullptr;
  return found[static_cast<std::size_t>(index)].get();
}

void forgetRemoteCards() {
  std::lock_guard lock(cardsMutex);
  delete foundCards.exchange(nullptr);
  forgetBoardTable();
}

}  // namespace

const CardKind remoteKind{"modbus", remoteCount, remoteCard, forgetRemoteCards};

}  // namespace quennet
