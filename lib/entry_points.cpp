// The four entry points: they check their arguments and leave the rest to the card.
#include "Quennet.h"

#include <algorithm>
#include <cstring>

#include "numbering.h"

using quennet::Card;
using quennet::findCard;
using quennet::isRegister;

namespace {

// Copies text into name, cut to fit the capacity *nameSize gives, and sets *nameSize to the bytes
// written including the terminator; it returns 1 even when the text was cut. Example: "abcdef"
// with capacity 4 writes "abc" and sets *nameSize to 4.
uint32_t copyName(const std::string& text, uint32_t* nameSize, char* name) {
  const uint32_t capacity = *nameSize;
  // With no room even for the terminator, name is left untouched and the size reported is 0.
  if (capacity == 0) {
    *nameSize = 0;
    return 1;
  }
  const std::size_t length = std::min<std::size_t>(text.size(), capacity - 1);
  std::memcpy(name, text.data(), length);
  name[length] = '\0';
  *nameSize = static_cast<uint32_t>(length + 1);
  return 1;
}

}  // namespace

int32_t GetNumCards(void) { return quennet::cardCount(); }

uint32_t QueryCardInfo(int32_t number, uint32_t* deviceId, void* /*reserved*/, uint32_t* nameSize,
                       char* name) {
  // A missing output, an unknown number or an unusable card gives 0 and leaves every output
  // untouched.
  if (!deviceId || !nameSize || !name) return 0;
  Card* card = findCard(number);
  if (!card) return 0;
  if (!card->usable()) return 0;
  const quennet::CardIdentity& identity = card->identity();
  *deviceId = identity.deviceId;
  return copyName(identity.name, nameSize, name);
}

uint32_t RelInPortL(int32_t number, uint32_t offset) {
  // An offset that is no register reads 0 without looking up the card; a write returns 1 only when
  // the card reports it done.
  Card* card = isRegister(offset) ? findCard(number) : nullptr;
  return card ? card->read(offset) : 0;
}

uint32_t RelOutPortL(int32_t number, uint32_t offset, uint32_t value) {
  Card* card = isRegister(offset) ? findCard(number) : nullptr;
  return card && card->write(offset, value) ? 1 : 0;
}
