// quennet serve's request path: the data model over the cards, frame by frame.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "Quennet.h"
#include "cli.h"
#include "serve.h"
#include "tools_api.h"

namespace quennet::serve {

using cli::format;

namespace {

constexpr unsigned kRegisterHalves = 16;  // eight 32-bit registers as 16-bit holding registers
// The length field at bytes 4 and 5 of this header counts the unit byte plus the PDU, so a frame's
// full size is 6 plus that field.
constexpr size_t kHeader = 7;             // MBAP header: transaction, protocol, length, unit
// This is the largest value answerFrames accepts in the MBAP length field.
constexpr unsigned kMaxMbapLength = 1 + MODBUS_MAX_PDU_LENGTH;  // the unit and the PDU

// Maps a delivery to a Modbus exception, with 0 meaning success. A device that did not answer
// gives gateway-target-failed; a refusal or any other outcome gives server failure.
uint8_t exceptionFor(const Delivery& delivery) {
  switch (delivery.state) {
    case Delivery::State::kTaken: return 0;
    case Delivery::State::kNoAnswer: return MODBUS_EXCEPTION_GATEWAY_TARGET;
    default: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
  }
}

// Only these two functions arm the watchdog in answer; reads reset its timer but do not arm it.
bool isWrite(uint8_t function) {
  return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
}

}  // namespace

// The mapping holds kChannels coils, kChannels discrete inputs and 16 holding registers, and no
// input registers. Throwing on a null mapping means a constructed Units always has one.
Units::Units(const Config& config)
    : config_(config), mapping_(modbus_mapping_new(kChannels, kChannels, kRegisterHalves, 0)) {
  if (!mapping_) throw std::bad_alloc();
}

Units::~Units() { modbus_mapping_free(mapping_); }

// With no cards configured, every card below GetNumCards is served; otherwise only the listed ones
// are.
bool Units::served(int32_t card) const {
  return card >= 0 && card < GetNumCards() &&
         (config_.cards.empty() || std::find(config_.cards.begin(), config_.cards.end(), card) != config_.cards.end());
}

// A card below the count whose query fails (a board that cannot be opened, a card that is
// gone) cannot be reached. Each change is logged once, not each request that meets it.
bool Units::reachable(int32_t card) {
  Card* found = findCard(card);
  const bool reached = found && found->usable();
  // operator[] creates the entry as false, so a card that is reachable the first time it is
  // checked logs nothing.
  bool& wasUnreachable = unreachable_[card];
  if (!reached && !wasUnreachable)
    log(format("card %d cannot be reached: unit %d answers exception 0x04", card, card + 1));
  if (reached && wasUnreachable) log(format("card %d can be reached again", card));
  wasUnreachable = !reached;
  return reached;
}

// Only the named outputs: other writers' outputs stay as they are (a remote device is sent
// those coils alone).
Delivery Units::setOutputs(int32_t card, uint32_t mask, uint32_t bits) {
  Card* found = findCard(card);
  // A missing card yields kRefused, which exceptionFor turns into exception 0x04.
  if (!found) return {Delivery::State::kRefused, 0, "no card"};
  return found->sendOutputs(mask, bits);
}

// Checks the request in the order Modbus does (function, quantity, address, then the card)
// and carries it out. Returns the exception code, or 0 with the mapping filled for the answer.
uint8_t Units::serveRequest(int32_t card, std::span<const uint8_t> pdu, std::optional<Pending>& pending,
                            Clock::time_point now) {
  // pdu is never empty here, because answerFrames rejects MBAP lengths below 2, which leaves at
  // least the unit byte and the function code.
  const uint8_t function = pdu[0];
  // While cards are being taken up, a card that will come back answers gateway-target-failed
  // instead of being touched.
  if (waitsForTakeUp(card)) return MODBUS_EXCEPTION_GATEWAY_TARGET;
  // Reads a big-endian 16-bit field starting at the given offset.
  auto field = [&](size_t at) { return static_cast<unsigned>(pdu[at] << 8 | pdu[at + 1]); };
  switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS: {
      const bool registers = function == MODBUS_FC_READ_HOLDING_REGISTERS;
      // A read request is the function code, address and quantity: 5 bytes.
      if (pdu.size() != 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      const unsigned address = field(1), count = field(3);
      if (count < 1 || count > (registers ? MODBUS_MAX_READ_REGISTERS : MODBUS_MAX_READ_BITS))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      // A holding-register read at address 14 with count 3 reaches 17, which is past the 16
      // halves, so it answers an illegal address.
      if (address + count > (registers ? kRegisterHalves : kChannels)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
      if (!reachable(card)) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
      if (registers) {
        // Each 32-bit register k fills half 2k with its low word and half 2k+1 with its high word.
        // Address 3 with count 2 gives k from 1 to 2, reading offsets 4 and 8 and filling halves 2
        // to 5, which covers the requested halves 3 and 4.
        for (unsigned k = address / 2; k <= (address + count - 1) / 2; ++k) {
          const uint32_t word = RelInPortL(card, 4 * k);
          mapping_->tab_registers[2 * k] = static_cast<uint16_t>(word);
          mapping_->tab_registers[2 * k + 1] = static_cast<uint16_t>(word >> 16);
        }
      } else {
        const bool coils = function == MODBUS_FC_READ_COILS;
        // One 32-bit read gives every channel, so the whole bit table is refreshed whatever
        // address and count were asked for.
        const uint32_t word = RelInPortL(card, coils ? kOutputOffset : kInputOffset);
        uint8_t* bits = coils ? mapping_->tab_bits : mapping_->tab_input_bits;
        for (unsigned k = 0; k < kChannels; ++k) bits[k] = word >> k & 1;
      }
      return 0;
    }
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
      if (config_.readOnly) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
      unsigned address = 0, count = 0;
      uint32_t bits = 0;
      if (function == MODBUS_FC_WRITE_SINGLE_COIL) {
        // A single-coil value must be 0xFF00 for on or 0x0000 for off.
        if (pdu.size() != 5 || (field(3) != 0xFF00 && field(3) != 0)) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        address = field(1);
        count = 1;
        bits = field(3) ? 1 : 0;
        if (address >= kChannels) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
      } else {
        if (pdu.size() < 6) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        address = field(1);
        count = field(3);
        const unsigned bytes = pdu[5];
        // The byte count must equal ceil(count/8) and the PDU must end right after the data: count
        // 10 needs 2 bytes and a PDU of 8.
        if (count < 1 || count > MODBUS_MAX_WRITE_BITS || bytes != (count + 7) / 8 || pdu.size() != 6 + bytes)
          return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        if (address + count > kChannels) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        // Coil values are packed low bit first, so bit i of bits is the coil at address plus i.
        for (unsigned i = 0; i < count; ++i) bits |= static_cast<uint32_t>(pdu[6 + i / 8] >> (i % 8) & 1) << i;
      }
      if (!reachable(card)) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
      // While a safe word is still on its way to the card, the write is parked as pending behind
      // it. finish runs the request again once the safe word is settled.
      if (const auto watch = watches_.find(card); watch != watches_.end() && watch->second.tripping) {
        pending = Pending{card, 0, now, cardsTaken_, true};
        return 0;
      }
      // Address 4 with count 3 gives the mask 0b111 shifted left by 4, which is 0x70, and the
      // values are shifted the same way.
      const uint32_t mask = ((1u << count) - 1) << address;
      const Delivery delivery = setOutputs(card, mask, bits << address);
      // A delivery the device has not confirmed yet is recorded with its sequence and the current
      // cardsTaken_ generation, so finish can follow it.
      if (delivery.state == Delivery::State::kPending) pending = Pending{card, delivery.sequence, now, cardsTaken_};
      return exceptionFor(delivery);
    }
    default:
      return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  }
}

Units::Answered Units::answer(modbus_t* ctx, std::span<const uint8_t> frame, Clock::time_point now) {
  // frame still carries the MBAP header, so the function code is at offset 7 and the unit byte at
  // offset 6.
  const uint8_t function = frame[kHeader];
  // A function code with its high bit set is an exception response, not a request; no reply is
  // sent and a fault is returned.
  if (function & 0x80) return {format("function code 0x%02X is not a request", function), {}};
  // Unit 1 is card 0. Unit 0 gives card -1, which is never served and so gets
  // gateway-target-failed.
  const int32_t card = static_cast<int32_t>(frame[kHeader - 1]) - 1;
  uint8_t exception = MODBUS_EXCEPTION_GATEWAY_TARGET;
  std::optional<Pending> pending;
  if (served(card)) {
    // Any request to a served card, a read included, restarts the watchdog period.
    if (config_.watchdog) watches_[card].lastRequest = now;
    exception = serveRequest(card, frame.subspan(kHeader), pending, now);
    // A pending request is not answered yet; the Inbox keeps the frame and calls finish later.
    if (pending) return {{}, pending};
    // A write that succeeded arms the watchdog for this card.
    if (config_.watchdog && isWrite(function) && exception == 0) arm(card);
  }
  return {reply(ctx, frame, exception), {}};
}

std::optional<Units::Answered> Units::finish(modbus_t* ctx, std::span<const uint8_t> frame, const Pending& pending,
                                             Clock::time_point now) {
  if (pending.behindSafeWord) {
    const auto watch = watches_.find(pending.card);
    // The parked write keeps waiting only while the cards have not been taken up again and the
    // safe word is still in flight; otherwise it is served from scratch.
    if (pending.cardsTaken == cardsTaken_ && watch != watches_.end() && watch->second.tripping) return std::nullopt;
    return answer(ctx, frame, now);
  }
  // A changed generation means the cards were taken up again since the write started, so its
  // delivery cannot be followed and is answered as no answer.
  Card* card = pending.cardsTaken == cardsTaken_ ? findCard(pending.card) : nullptr;
  Delivery delivery = card ? card->follow(pending.sequence, now)
                           : Delivery{pending.cardsTaken == cardsTaken_ ? Delivery::State::kRefused
                                                                        : Delivery::State::kNoAnswer, 0, {}};
  if (delivery.state == Delivery::State::kPending) {
    // A delivery still pending after kLongestDeviceWait is answered as gateway-target-failed.
    if (now - pending.since < kLongestDeviceWait) return std::nullopt;
    delivery.state = Delivery::State::kNoAnswer;
  }
  const uint8_t exception = exceptionFor(delivery);
  if (config_.watchdog && exception == 0) arm(pending.card);
  return Answered{reply(ctx, frame, exception), {}};
}

bool Units::waitsForTakeUp(int32_t card) {
  // ready_ is set only between takingUp and takenUp; outside that window no card waits.
  if (!ready_ || ready_(card)) return false;
  Card* found = findCard(card);
  return found && comesBack(*found);
}

void Units::arm(int32_t card) {
  Watch& watch = watches_[card];
  watch.armed = true;
  // The card's identity is recorded so onItsCard can tell later whether a different card now sits
  // at this number.
  if (Card* found = findCard(card)) watch.card = found->identity();
}

// Compares the four identity fields recorded by arm. On a mismatch or a missing card, the watch is
// disarmed and any in-flight safe word is dropped.
bool Units::onItsCard(int32_t card, Watch& watch) {
  Card* found = findCard(card);
  if (found && watch.card && found->identity().deviceId == watch.card->deviceId &&
      found->identity().name == watch.card->name && found->identity().kind == watch.card->kind &&
      found->identity().place == watch.card->place)
    return true;
  const std::string was = watch.card ? "\"" + watch.card->name + "\"" : "another card";
  log(format("watchdog: card %d is ", card) + (found ? "\"" + found->identity().name + "\"" : "gone") +
      " now, not " + was + ": it is no longer watched");
  watch.armed = false;
  watch.card.reset();
  watch.tripping.reset();
  return false;
}

void Units::takingUp(std::function<bool(int32_t)> ready) { ready_ = std::move(ready); }

void Units::takenUp() {
  ready_ = nullptr;
  // Cards may be numbered differently after a take-up, so every armed watch is checked again
  // against its recorded card.
  for (auto& [card, watch] : watches_)
    if (watch.armed) onItsCard(card, watch);
}

// Every request is checked before, so modbus_reply only builds the answer: none of its own
// exceptions (some of which wait and flush the socket) can come up.
std::string Units::reply(modbus_t* ctx, std::span<const uint8_t> frame, uint8_t exception) {
  // Both calls return the number of bytes sent, or -1 with errno set.
  const int sent = exception ? modbus_reply_exception(ctx, frame.data(), exception)
                             : modbus_reply(ctx, frame.data(), static_cast<int>(frame.size()), mapping_);
  if (sent < 0) {
    // libmodbus says EMBBADDATA when only part of the answer fit in the socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMBBADDATA) return "it does not read its answers";
    return std::string("cannot send an answer: ") + modbus_strerror(errno);
  }
  return {};
}

void Units::tripped(int32_t card, Watch& watch, const Delivery& delivery) {
  watch.tripping.reset();
  // A safe word that was taken disarms the watch until the next successful write arms it again.
  if (delivery.state == Delivery::State::kTaken) {
    log(format("watchdog: no request for card %d in %s s: outputs 0-11 set to 0x%03X", card,
               seconds(*config_.watchdog).c_str(), config_.safeWord));
    watch.armed = false;
    watch.failureLogged = false;
    return;
  }
  // A failed safe word leaves the watch armed, and the failure is logged only once until a safe
  // word is taken.
  if (!watch.failureLogged)
    log(format("watchdog: card %d did not take the safe word 0x%03X (%s); trying again every %s s", card,
               config_.safeWord, delivery.why.c_str(), seconds(*config_.watchdog).c_str()));
  watch.failureLogged = true;
}

void Units::forgetCards() {
  // Raising the generation makes every Pending from before unfollowable. In-flight safe words end
  // as no answer, and clearing unreachable_ lets reachability changes be logged again.
  ++cardsTaken_;
  unreachable_.clear();
  for (auto& [card, watch] : watches_)
    if (watch.tripping) tripped(card, watch, {Delivery::State::kNoAnswer, 0, "the cards were taken up afresh"});
}

// Returns the earliest time at which the loop must call again, or nullopt when no watch is armed.
std::optional<Clock::time_point> Units::checkWatchdog(Clock::time_point now) {
  if (!config_.watchdog) return std::nullopt;
  std::optional<Clock::time_point> next;
  auto soonest = [&next](Clock::time_point due) {
    if (!next || due < *next) next = due;
  };
  for (auto& [card, watch] : watches_) {
    if (!watch.armed || waitsForTakeUp(card)) continue;  // the end of the take-up wakes the loop
    if (watch.tripping) {
      Card* found = findCard(card);
      const Delivery delivery = found ? found->follow(*watch.tripping, now) : Delivery{Delivery::State::kRefused, 0, "no card"};
      // An unconfirmed safe word is looked at again every kPendingLook until kLongestDeviceWait
      // has passed since it was sent.
      if (delivery.state == Delivery::State::kPending && now - watch.trippedAt < kLongestDeviceWait) {
        soonest(now + kPendingLook);
        continue;
      }
      tripped(card, watch, delivery.state == Delivery::State::kPending
                               ? Delivery{Delivery::State::kNoAnswer, 0, "no answer from the device"}
                               : delivery);
      if (!watch.armed) continue;
      // After a failed safe word, the period restarts, so the next attempt comes one full watchdog
      // period later.
      watch.lastRequest = now;
    }
    if (now >= watch.lastRequest + *config_.watchdog) {
      if (!onItsCard(card, watch)) continue;
      watch.lastRequest = now;
      // The safe word is written to every channel, not just the ones the client wrote.
      const Delivery delivery = setOutputs(card, kChannelMask, config_.safeWord);
      if (delivery.state == Delivery::State::kPending) {
        watch.tripping = delivery.sequence;
        watch.trippedAt = now;
        soonest(now + kPendingLook);
        continue;
      }
      tripped(card, watch, delivery);
      if (!watch.armed) continue;
    }
    // With a watchdog of 5 s and a last request at t=10 s, this card is next due at 15 s.
    soonest(watch.lastRequest + *config_.watchdog);
  }
  return next;
}

std::string Inbox::received(size_t n, Units& units, modbus_t* ctx, Clock::time_point now) {
  have_ += n;
  // While a frame waits for an answer, new bytes are only counted; they are read after resume
  // finishes that frame.
  return waiting_ ? std::string() : answerFrames(units, ctx, now);
}

std::string Inbox::resume(Units& units, modbus_t* ctx, Clock::time_point now) {
  if (!waiting_) return {};
  // The waiting frame is still at the front, so its size is recomputed from its MBAP length field.
  const size_t length = 6 + (bytes_[4] << 8 | bytes_[5]);
  std::optional<Units::Answered> answered = units.finish(ctx, std::span(bytes_.data(), length), *waiting_, now);
  if (!answered) return {};
  // Running the request again behind a safe word can yield a new Pending, and then the frame stays
  // where it is.
  waiting_ = answered->pending;
  if (waiting_) return {};
  // The answered frame is dropped before the following frames are read, unless sending its answer
  // failed.
  std::memmove(bytes_.data(), bytes_.data() + length, have_ - length);
  have_ -= length;
  return answered->fault.empty() ? answerFrames(units, ctx, now) : answered->fault;
}

std::string Inbox::answerFrames(Units& units, modbus_t* ctx, Clock::time_point now) {
  size_t used = 0;
  std::string fault;
  // The header is checked as soon as its fields are in, so a bad one is met before the rest.
  while (fault.empty()) {
    const std::span<const uint8_t> rest(bytes_.data() + used, have_ - used);
    if (rest.size() >= 4 && (rest[2] | rest[3]) != 0) {
      fault = format("protocol id 0x%04X is not Modbus", rest[2] << 8 | rest[3]);
      break;
    }
    if (rest.size() < 6) break;
    const unsigned length = rest[4] << 8 | rest[5];
    // The length counts the unit byte and the PDU, so the smallest useful frame has a unit and a
    // function code: 2.
    if (length < 2 || length > kMaxMbapLength) {
      fault = format("MBAP length %u is outside 2 to %u", length, kMaxMbapLength);
      break;
    }
    // A length of 6 means a 12-byte frame; fewer bytes than that wait for the next receive.
    if (rest.size() < 6 + length) break;
    requests_ = true;
    Units::Answered answered = units.answer(ctx, rest.first(6 + length), now);
    if (answered.pending) {
      // The frame stays at the front until it is answered.
      waiting_ = answered.pending;
      break;
    }
    // A failure to send ends the loop after this frame is counted as used.
    fault = std::move(answered.fault);
    used += 6 + length;
  }
  // Any partial frame left over is moved to the front of the buffer for the next receive.
  std::memmove(bytes_.data(), bytes_.data() + used, have_ - used);
  have_ -= used;
  return fault;
}

}  // namespace quennet::serve
