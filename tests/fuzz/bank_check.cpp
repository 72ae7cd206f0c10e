// Any bytes as the bank file. The check lets through exactly the well-formed banks, the four
// calls stay within the cards and buffers they were given, whatever the file holds, and a
// reset removes nothing but a bank.
#include "fuzz_bank.h"

namespace {

using quennet::Bank;
using quennet::BankFile;
using quennet::BankHeader;

bool wellFormed(const uint8_t* data, size_t size) {
  if (size != sizeof(BankFile)) return false;
  BankHeader header;
  std::memcpy(&header, data, sizeof header);
  return std::memcmp(header.magic, quennet::kBankMagic, sizeof header.magic) == 0 &&
         (header.version & ~quennet::kBankRetired) == quennet::kBankVersion &&
         header.count <= static_cast<uint32_t>(quennet::kBankCapacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::putBank(data, size);

  const auto opened = Bank::open(fuzz::bankPath());
  FUZZ_CHECK((opened && *opened) == wellFormed(data, size));
  FUZZ_CHECK(opened ? opened.fault().empty() : !opened.fault().empty());
  const int32_t count = opened && *opened ? (*opened)->count() : 0;
  FUZZ_CHECK(count >= 0 && count <= quennet::kBankCapacity);

  FUZZ_CHECK(GetNumCards() == count);
  for (int32_t card = -1; card <= count; ++card) {
    const quennet::CardRecord* record = card >= 0 && card < count ? &(*opened)->card(card) : nullptr;
    for (uint32_t capacity : {0u, 1u, 2u, 16u, 255u, 256u, 257u, 0xFFFFFFFFu})
      fuzz::checkQuery(card, capacity, 0, record);
    for (uint32_t offset : {0u, 4u, 28u, 2u, 32u}) {
      const bool reaches = record && fuzz::isRegister(offset);
      if (!reaches) FUZZ_CHECK(RelInPortL(card, offset) == 0);
      FUZZ_CHECK(RelOutPortL(card, offset, 0xA5A5A5A5) == (reaches ? 1u : 0u));
    }
  }
  // A bank that failed the check is left as it was.
  if (!opened || !*opened) FUZZ_CHECK(fuzz::readBank() == std::string(reinterpret_cast<const char*>(data), size));

  // Reset removes the file exactly when it is a bank's size and begins as a bank does.
  const bool bankLike = size == sizeof(BankFile) &&
                        std::memcmp(data, quennet::kBankMagic, sizeof quennet::kBankMagic) == 0;
  FUZZ_CHECK(static_cast<bool>(quennet::removeBank(fuzz::bankPath())) == bankLike);
  FUZZ_CHECK(std::filesystem::exists(fuzz::bankPath()) != bankLike);
  return 0;
}
