// The four calls with any arguments over any bank. After each call the card table must be
// exactly what a model of the calls says: a read counts itself, a write changes the one register
// it names, and nothing else moves.
//
// Input: the bank in front; from the back, a mode byte (odd: the front bytes are the whole
// file; even: they fill the card table of a bank with a sound header and the count mode / 2
// modulo 34, so up to one past the table), the number of calls, then per call a kind byte and
// three words.
#include <array>

#include "fuzz_bank.h"

namespace {

using quennet::Bank;
using quennet::BankFile;
using quennet::CardRecord;

enum Kind : uint8_t { kGetNumCards, kQueryCardInfo, kRelInPortL, kRelOutPortL };

struct Call {
  uint8_t kind;  // low two bits: the Kind; then the query's pointers; then two "wide" bits
  uint32_t card, offset, value;
};

std::string bankBytes(const uint8_t* data, size_t size, uint8_t mode) {
  if (mode & 1) return {reinterpret_cast<const char*>(data), size};
  BankFile file{};
  std::memcpy(reinterpret_cast<char*>(&file) + sizeof file.header, data,
              std::min(size, sizeof file - sizeof file.header));
  std::memcpy(file.header.magic, quennet::kBankMagic, sizeof file.header.magic);
  file.header.version = quennet::kBankVersion;
  file.header.count = (mode >> 1) % (quennet::kBankCapacity + 2);
  return {reinterpret_cast<const char*>(&file), sizeof file};
}

uint32_t modelRead(CardRecord& card, uint32_t offset) {
  ++card.reads;
  uint32_t value = card.registers[offset / 4];
  if (offset == quennet::kInputOffset && (card.flags & quennet::kLoopback))
    value |= card.registers[quennet::kOutputOffset / 4] & 0xFFF;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Tail tail(data, size);
  const uint8_t mode = tail.take<uint8_t>();
  std::vector<Call> calls(tail.take<uint8_t>() % 64);
  for (Call& call : calls)
    call = {tail.take<uint8_t>(), tail.take<uint32_t>(), tail.take<uint32_t>(), tail.take<uint32_t>()};
  const std::string bytes = bankBytes(tail.front(), tail.left(), mode);
  fuzz::putBank(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

  // Our own mapping of the same file shows what the library did to it.
  const auto opened = Bank::open(fuzz::bankPath());
  const int32_t count = opened && *opened ? (*opened)->count() : 0;
  std::array<CardRecord, quennet::kBankCapacity> model{};
  auto table = [&] { return &(*opened)->card(0); };
  if (opened && *opened) std::memcpy(model.data(), table(), sizeof model);

  for (const Call& call : calls) {
    const bool wide = call.kind & 0x40;
    // Mostly card numbers near the bank's, and offsets near the registers.
    const int32_t card = call.kind & 0x80 ? static_cast<int32_t>(call.card)
                                          : static_cast<int32_t>(call.card % 37) - 2;
    const uint32_t offset = wide ? call.offset : call.offset % 40;
    CardRecord* record = card >= 0 && card < count ? &model[card] : nullptr;
    const bool reaches = record && fuzz::isRegister(offset);

    switch (call.kind & 3) {
      case kGetNumCards:
        FUZZ_CHECK(GetNumCards() == count);
        break;
      case kQueryCardInfo:
        fuzz::checkQuery(card, wide ? call.value : call.value % 300, (call.kind >> 2) & 0xF, record);
        break;
      case kRelInPortL: {
        const uint32_t expected = reaches ? modelRead(*record, offset) : 0;
        FUZZ_CHECK(RelInPortL(card, offset) == expected);
        break;
      }
      case kRelOutPortL:
        FUZZ_CHECK(RelOutPortL(card, offset, call.value) == (reaches ? 1u : 0u));
        if (reaches) {
          record->registers[offset / 4] = call.value;
          ++record->writes;
        }
        break;
    }
    if (opened && *opened) FUZZ_CHECK(std::memcmp(model.data(), table(), sizeof model) == 0);
  }
  if (!opened || !*opened) FUZZ_CHECK(fuzz::readBank() == bytes);
  return 0;
}
