// The four calls while the bank file is shrunk, cut and written back in place under them, as
// `truncate` or `cp saved BANK` do to it. No call may die (of SIGBUS or otherwise); a read gives
// 0 or a word that was in that register; and once the whole file is back and the library has
// looked again, every card reads what it held.
//
// Input, from the back: the number of cards (up to 32), the number of steps, then per step an
// op byte, a length and a card, offset and value.
#include <sys/stat.h>

#include <array>
#include <set>

#include "fuzz_bank.h"

namespace {

using quennet::BankFile;

enum Op : uint8_t { kShrink, kWriteBack, kRead, kWrite };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Tail tail(data, size);
  const int32_t cards = 1 + tail.take<uint8_t>() % quennet::kBankCapacity;
  const int steps = tail.take<uint8_t>() % 48;

  BankFile model{};
  std::memcpy(model.header.magic, quennet::kBankMagic, sizeof model.header.magic);
  model.header.version = quennet::kBankVersion;
  model.header.count = static_cast<uint32_t>(cards);
  for (int32_t i = 0; i < cards; ++i) {
    model.cards[i].deviceId = 0x0FC0;
    std::snprintf(model.cards[i].name, sizeof model.cards[i].name, "c%d", i);
  }
  fuzz::putBank(reinterpret_cast<const uint8_t*>(&model), sizeof model);
  const int fd = ::open(fuzz::bankPath().c_str(), O_RDWR | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  auto writeBack = [&](size_t length) {
    FUZZ_CHECK(::pwrite(fd, &model, length, 0) == static_cast<ssize_t>(length));
  };
  // Every word each register has held, per card and register.
  std::array<std::array<std::set<uint32_t>, quennet::kRegisterCount>, quennet::kBankCapacity> seen;
  for (auto& card : seen)
    for (auto& words : card) words.insert(0);

  for (int step = 0; step < steps; ++step) {
    const uint8_t op = tail.take<uint8_t>();
    const uint16_t length = tail.take<uint16_t>();
    const int32_t card = tail.take<uint8_t>() % (cards + 1);
    const uint32_t offset = tail.take<uint8_t>() % 8 * 4;
    const uint32_t value = tail.take<uint32_t>();
    switch (op % 4) {
      case kShrink:
        FUZZ_CHECK(::ftruncate(fd, length % (sizeof model + 1)) == 0);
        if (op & 0x80) writeBack(length % (sizeof model + 1));  // a copy half done
        break;
      case kWriteBack:
        writeBack(sizeof model);
        break;
      case kRead: {
        const uint32_t word = RelInPortL(card, offset);
        FUZZ_CHECK(word == 0 || (card < cards && seen[card][offset / 4].count(word)));
        break;
      }
      case kWrite: {
        const uint32_t written = RelOutPortL(card, offset, value);
        FUZZ_CHECK(written <= 1);
        if (written && card < cards) {
          // It reached the file's pages, so the bytes written back carry it too.
          model.cards[card].registers[offset / 4] = value;
          seen[card][offset / 4].insert(value);
        }
        break;
      }
    }
    if (op & 0x40) quennet::lookAgain();
  }

  writeBack(sizeof model);
  FUZZ_CHECK(::ftruncate(fd, sizeof model) == 0);
  ::close(fd);
  quennet::lookAgain();
  FUZZ_CHECK(GetNumCards() == cards);
  for (int32_t card = 0; card < cards; ++card)
    for (uint32_t offset = 0; offset < 32; offset += 4)
      if (offset != quennet::kInputOffset)  // a loopback card's inputs show its outputs
        FUZZ_CHECK(RelInPortL(card, offset) == model.cards[card].registers[offset / 4]);
  return 0;
}
