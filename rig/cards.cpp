#include "cards.h"

#include "cli.h"
#include "tools_api.h"

namespace quennet::cli {
namespace {

// A bank or a board table that is there but unusable would otherwise look like no cards at
// all, or shift the numbers of the cards after them.
void checkCards() {
  if (const quennet::SetupFaults setup = quennet::setupFaults(); !setup.faults.empty())
    throw Failure{setup.faults.front()};
}

std::string noCard(int32_t card, int32_t count) {
  return "no card " + std::to_string(card) + " (" + std::to_string(count) +
         (count == 1 ? " card)" : " cards)");
}

}  // namespace

std::string whereIs(const quennet::Card& card) {
  const std::string kind = quennet::kindName(card);
  const std::string& place = card.identity().place;
  return place.empty() ? kind : kind + " " + place;
}

std::string describedCard(int32_t number, const quennet::Card& card) {
  return "card " + std::to_string(number) + " (" + whereIs(card) + ")";
}

std::string cardFault(int32_t number, const quennet::Card& card, const std::string& fault) {
  return describedCard(number, card) + ": " + fault;
}

// The card; fails when there is none or it cannot be used.
quennet::Card& requireCard(int32_t number) {
  checkCards();
  const int32_t count = quennet::cardCount();
  quennet::Card* card = number < count ? quennet::findCard(number) : nullptr;
  if (!card) throw Failure{noCard(number, count)};
  if (std::string fault = card->fault(); !fault.empty()) throw Failure{cardFault(number, *card, fault)};
  return *card;
}

void writeAndFollow(int32_t number, Card& card, uint32_t offset, uint32_t value) {
  using State = quennet::Delivery::State;
  quennet::Delivery delivery = card.send(offset, value);
  if (delivery.state == State::kPending)
    delivery = card.follow(delivery.sequence, quennet::Card::Clock::now() + kWriteAnswerWait);
  switch (delivery.state) {
    case State::kTaken: return;
    case State::kPending: delivery.why = "no answer from the device to the write"; break;
    case State::kRefused:
    case State::kNoAnswer: break;
  }
  throw Failure{cardFault(number, card, delivery.why)};
}

void switchOutputs(int32_t number, Card& card, uint32_t mask, uint32_t levels) {
  mask &= kChannelMask;
  const uint32_t word = card.read(kOutputOffset);
  writeAndFollow(number, card, kOutputOffset, (word & ~mask) | (levels & mask));
}

}  // namespace quennet::cli
