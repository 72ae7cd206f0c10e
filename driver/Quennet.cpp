// The four entry points. They check their arguments and leave the rest to the backend that
// serves the card number.
#include "Quennet.h"

#include <algorithm>
#include <cstring>

#include "cards.h"

using quennet::findCard;
using quennet::isRegister;

int32_t GetNumCards(void) { return quennet::cardCount(); }

uint32_t QueryCardInfo(int32_t card, uint32_t* deviceId, void* /*reserved*/, uint32_t* nameSize,
                       char* name) {
  // A null pointer returns 0 before the card is looked up, so no memory is written.
  if (!deviceId || !nameSize || !name) return 0;
  const quennet::CardSlot slot = findCard(card);
  if (!slot.simulated) return 0;

  *deviceId = slot.simulated->deviceId;
  const uint32_t capacity = *nameSize;
  // A capacity of 0 writes no name and sets the size to 0, yet counts as success.
  if (capacity == 0) {
    *nameSize = 0;
    return 1;
  }
  // The name is cut to capacity - 1 to leave room for the zero: with capacity 4 and the name
  // "relay", 3 characters are copied and *nameSize becomes 4.
  const std::size_t length = std::min<std::size_t>(
      strnlen(slot.simulated->name, quennet::kNameMax), capacity - 1);
  std::memcpy(name, slot.simulated->name, length);
  name[length] = '\0';
  *nameSize = static_cast<uint32_t>(length + 1);
  return 1;
}

uint32_t RelInPortL(int32_t card, uint32_t offset) {
  // An offset that is not a register reads 0 without the card being looked up.
  if (!isRegister(offset)) return 0;
  const quennet::CardSlot slot = findCard(card);
  return slot.simulated ? quennet::readRegister(*slot.simulated, offset) : 0;
}

uint32_t RelOutPortL(int32_t card, uint32_t offset, uint32_t value) {
  if (!isRegister(offset)) return 0;
  const quennet::CardSlot slot = findCard(card);
  if (!slot.simulated) return 0;
  quennet::writeRegister(*slot.simulated, offset, value);
  // Only simulated cards are served here, and a write to one always returns 1.
  return 1;
}
