// The commands on cards: list, read and write. read goes through the four calls, as the
// Switchbox does; write goes through the card, so that a remote device's answer is waited
// for; listing and diagnosis ask each kind and card about itself.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "Quennet.h"
#include "cards.h"
#include "cli.h"
#include "commands.h"
#include "tools_api.h"

namespace quennet::cli {
namespace {

// Lists every card it can. A kind's setup fault (a table that cannot be read, a bank that is
// not one) fails the list, since cards may be missing from it; its notes (bad table lines) and
// cards that cannot be used are only told. Names are escaped: a name holds whatever bytes
// were given to sim add.
int list(Arguments args) {
  expectArguments(kListCommand, parseOptions(kListCommand, args, {}).size(), 0, 0);
  const quennet::SetupFaults setup = quennet::setupFaults();
  const int status = setup.faults.empty() ? 0 : kFailed;
  for (const auto* told : {&setup.faults, &setup.notes})
    for (const std::string& fault : *told) std::fprintf(stderr, "%s: %s\n", kProgram, fault.c_str());
  const int32_t count = quennet::cardCount();
  for (int32_t number = 0; number < count; ++number) {
    quennet::Card* card = quennet::findCard(number);
    if (!card) continue;
    const quennet::CardIdentity& identity = card->identity();
    std::printf("%d  0x%04X  %s  %s\n", number, identity.deviceId, whereIs(*card).c_str(),
                quennet::escapeControls(identity.name).c_str());
    if (const std::string fault = card->fault(); !fault.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", kProgram, cardFault(number, *card, fault).c_str());
    }
  }
  return status;
}

int read(Arguments args) {
  const std::vector<std::string_view> operands = parseOptions(kReadCommand, args, {});
  expectArguments(kReadCommand, operands.size(), 2, 2);
  const int32_t number = parseCard(operands[0]);
  const uint32_t offset = parseOffset(operands[1]);
  requireCard(number);
  std::printf("0x%08X\n", RelInPortL(number, offset));
  return 0;
}

int write(Arguments args) {
  const std::vector<std::string_view> operands = parseOptions(kWriteCommand, args, {});
  expectArguments(kWriteCommand, operands.size(), 3, 3);
  const int32_t number = parseCard(operands[0]);
  const uint32_t offset = parseOffset(operands[1]);
  const uint32_t value = parseWord(operands[2], "value");
  quennet::Card& card = requireCard(number);
  // Written as asked, raw; but on this model only bits 0 to 11 are outputs.
  if (offset == kOutputOffset && (value & ~kChannelMask) && card.identity().deviceId == kDefaultDeviceId)
    say(format("card %d: bits 12 to 31 of the output register drive nothing on this model; "
               "outputs 0 to 11 are bits 0 to 11", number));
  writeAndFollow(number, card, offset, value);
  return 0;
}

}  // namespace

const Command kListCommand{"list", "", "every card: number, device id, kind and place, name",
                    "Lists every card: its number, device id, kind and place, and name. A board table\n"
                    "or a bank that cannot be read fails the list; cards that cannot be used are told\n"
                    "on standard error.",
                    list};

const Command kReadCommand{"read", "CARD OFFSET", "print the register word at OFFSET as 0x%08X",
                    "Prints the register word at OFFSET (0 outputs, 4 inputs, 8, ... 28) as 0x%08X.", read};

const Command kWriteCommand{"write", "CARD OFFSET VALUE", "write VALUE to the register at OFFSET",
                     "Writes VALUE (decimal or 0x hex, 32-bit) to the register at OFFSET. On a remote\n"
                     "card it waits for the device's answer, and fails if the device refused the\n"
                     "word or did not answer.",
                     write};

}  // namespace quennet::cli
