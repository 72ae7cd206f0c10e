// The commands on cards: list, read, write and watch. Registers are read and written through
// the four calls, as the Switchbox does; listing and diagnosis ask each card about itself.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>

#include "Quennet.h"
#include "cards.h"
#include "cli.h"
#include "commands.h"
#include "numbering.h"
#include "simulated.h"
#include "table.h"
#include "text.h"

namespace quennet::cli {
namespace {

// Waits a millisecond, or less when standard output has gone: a reader that closed the pipe
// would otherwise be noticed only at the next change.
bool waitWhileOutputStays() {
  pollfd out{STDOUT_FILENO, 0, 0};
  return !(::poll(&out, 1, 1) > 0 && (out.revents & (POLLERR | POLLHUP)));
}

}  // namespace

// Lists every card it can. A table that cannot be read or a bank that is not one fails the
// list, since cards may be missing from it; bad table lines and cards that cannot be used are
// only told. Names are escaped: a name holds whatever bytes were given to sim add.
int list(const Config&) {
  int status = 0;
  for (const std::string& fault : {quennet::boardTable().error, quennet::simulatedBankFault()}) {
    if (fault.empty()) continue;
    std::fprintf(stderr, "%s: %s\n", kProgram, fault.c_str());
    status = kFailed;
  }
  for (const std::string& fault : quennet::boardTable().faults)
    std::fprintf(stderr, "%s: %s\n", kProgram, fault.c_str());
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

namespace {

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  tm local;
  localtime_r(&seconds, &local);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char line[48];
  std::snprintf(line, sizeof line, "%s.%03lld%s", date, static_cast<long long>(millis), zone);
  return line;
}

volatile std::sig_atomic_t interrupted = 0;

}  // namespace

int watch(const Config& config) {
  quennet::Card& card = requireCard(config.card);
  // A card that left reads 0; that is no change to print. One that may come back by itself
  // (a device on the network) is waited for, and its absence and return are told once each.
  const bool waitForIt = card.identity().kind && card.identity().kind->comesBack;
  bool away = false;
  auto stillThere = [&] {
    if (card.usable() == !away) return !away;
    const std::string fault = card.fault();
    if (fault.empty() == !away) return !away;  // back as it was while we looked
    if (!waitForIt) throw Failure{cardFault(config.card, card, fault)};
    away = !away;
    std::fflush(stdout);
    if (away)
      std::fprintf(stderr, "%s: %s; waiting for it\n", kProgram, cardFault(config.card, card, fault).c_str());
    else
      std::fprintf(stderr, "%s: card %d (%s) is back\n", kProgram, config.card, whereIs(card).c_str());
    return !away;
  };
  struct sigaction action {};
  action.sa_handler = [](int) { interrupted = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const auto start = std::chrono::steady_clock::now();
  auto show = [](uint32_t word) -> bool {
    std::printf("%s  0x%08X\n", timestamp().c_str(), word);
    if (std::string fault = outputFault(); !fault.empty()) throw Failure{fault};
    return !readerGone();
  };
  uint32_t last = RelInPortL(config.card, config.offset);
  if (!show(last)) return 0;
  uint64_t changes = 0;
  while (!interrupted && (!config.changes || changes < *config.changes)) {
    if (config.seconds &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(*config.seconds))
      break;
    if (!waitWhileOutputStays()) break;  // the reader went away: the pipeline's normal end
    const uint32_t word = RelInPortL(config.card, config.offset);
    if (stillThere() && word != last) {
      if (!show(word)) break;
      last = word;
      ++changes;
    }
  }
  return 0;
}

int read(const Config& config) {
  requireCard(config.card);
  std::printf("0x%08X\n", RelInPortL(config.card, config.offset));
  return 0;
}

// Writes and waits for the card's answer: a device on the network answers within a second,
// and a word it refused or never received is no success.
int write(const Config& config) {
  quennet::Card& card = requireCard(config.card);
  // Written as asked, raw; but on this model only bits 0 to 11 are outputs.
  if (config.offset == kOutputOffset && (config.value & ~kChannelMask) &&
      card.identity().deviceId == kDefaultDeviceId)
    say(format("card %d: bits 12 to 31 of the output register drive nothing on this model; "
               "outputs 0 to 11 are bits 0 to 11", config.card));
  writeAndFollow(config.card, card, config.offset, config.value);
  return 0;
}

}  // namespace quennet::cli
