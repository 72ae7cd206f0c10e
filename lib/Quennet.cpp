// The four entry points. They check their arguments and leave the rest to the backend that
// serves the card number.
#include "Quennet.h"

#include <algorithm>
#include <cstring>

#include "cards.h"

using quennet::findCard;
using quennet::isRegister;

namespace {

uint32_t copyName(const char* text, std::size_t size, uint32_t* nameSize, char* name) {
  const uint32_t capacity = *nameSize;
  if (capacity == 0) {
    *nameSize = 0;
    return 1;
  }
  const std::size_t length = std::min<std::size_t>(size, capacity - 1);
  std::memcpy(name, text, length);
  name[length] = '\0';
  *nameSize = static_cast<uint32_t>(length + 1);
  return 1;
}

}  // namespace

int32_t GetNumCards(void) { return quennet::cardCount(); }

uint32_t QueryCardInfo(int32_t card, uint32_t* deviceId, void* /*reserved*/, uint32_t* nameSize,
                       char* name) {
  if (!deviceId || !nameSize || !name) return 0;
  const quennet::CardSlot slot = findCard(card);
  // A board that cannot be opened keeps its number, but is no card to work with.
  if (slot.board && slot.board->isOpen()) {
    *deviceId = slot.board->deviceId();
    return copyName(slot.board->name().data(), slot.board->name().size(), nameSize, name);
  }
  if (!slot.simulated) return 0;
  *deviceId = slot.simulated->deviceId;
  return copyName(slot.simulated->name, strnlen(slot.simulated->name, quennet::kNameMax), nameSize,
                  name);
}

uint32_t RelInPortL(int32_t card, uint32_t offset) {
  if (!isRegister(offset)) return 0;
  const quennet::CardSlot slot = findCard(card);
  if (slot.board) return slot.board->read(offset);
  return slot.simulated ? quennet::readRegister(*slot.simulated, offset) : 0;
}

uint32_t RelOutPortL(int32_t card, uint32_t offset, uint32_t value) {
  if (!isRegister(offset)) return 0;
  const quennet::CardSlot slot = findCard(card);
  if (slot.board) return slot.board->write(offset, value) ? 1 : 0;
  if (!slot.simulated) return 0;
  quennet::writeRegister(*slot.simulated, offset, value);
  return 1;
}
