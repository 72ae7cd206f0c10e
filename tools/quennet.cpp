// quennet: lists the cards, reads, writes and watches their registers, and keeps the bank
// of simulated cards. The tool links the library's code in and never loads libquennet.so.1,
// so one process holds one copy of the library's state. Registers are read and written
// through the four calls, as the Switchbox does; listing and diagnosis ask each card to
// describe itself, and the sim commands work on the bank file.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Quennet.h"
#include "bank.h"
#include "numbering.h"
#include "serve.h"
#include "simulated.h"
#include "table.h"
#include "text.h"

namespace {

constexpr char kProgram[] = "quennet";
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
// A device answers within a second; a write may first wait for a read in flight.
constexpr auto kWriteAnswerWait = std::chrono::milliseconds(2500);

struct Command {
  const char* name;
  const char* synopsis;
  const char* description;
};

constexpr Command kCommands[] = {
    {"list", "list", "every card: number, device id, kind, name"},
    {"read", "read CARD OFFSET", "print the register word at OFFSET"},
    {"write", "write CARD OFFSET VALUE", "write VALUE to the register at OFFSET"},
    {"watch", "watch CARD [OFFSET] [--count N] [--timeout S]",
     "print the word (OFFSET 4, the inputs, unless given), then every change with a\n"
     "      timestamp, until interrupted, N changes are seen or S seconds have passed"},
    {"sim add", "sim add [--id ID] [--loopback] NAME",
     "append a simulated card (ID 0x0FC0 unless given; --loopback wires each output to\n"
     "      its input) and print its card number; makes the bank when there is none"},
    {"sim stats", "sim stats CARD", "print reads=N writes=N of a simulated card"},
    {"sim reset", "sim reset", "remove the bank of simulated cards"},
    {"serve", "serve [--listen ADDR:PORT]... [--allow ADDR[/PREFIX]]... [--read-only] ...",
     "serve every card over Modbus TCP, on 127.0.0.1:1502 unless told otherwise;\n"
     "      'quennet serve --help' tells the rest"},
};

void printUsage(FILE* out, const Command* only = nullptr) {
  std::fprintf(out, "Usage:\n");
  for (const Command& command : kCommands) {
    if (only && only != &command) continue;
    std::fprintf(out, "  %s %s\n      %s\n", kProgram, command.synopsis, command.description);
  }
  if (!only)
    std::fprintf(out, "  %s [COMMAND] --help\n      print this help, or a command's\n"
                      "  %s --version\n      print the version\n", kProgram, kProgram);
  std::fprintf(out,
               "\nNumbers are decimal or 0x hex. Registers are 32-bit words at offsets 0 (outputs),\n"
               "4 (inputs), 8, ... 28. The bank of simulated cards is $QUENNET_BANK, else\n"
               "$XDG_RUNTIME_DIR/quennet/bank, else /tmp/quennet-UID/bank. PCI boards come first;\n"
               "their table is $QUENNET_CONFIG, else /etc/quennet/cards.conf.\n");
}

// Thrown for what the user typed wrong (exit 2) and for a failed operation (exit 1).
struct UsageError {
  std::string message;
};
struct Failure {
  std::string message;
};

struct Config {
  const Command* command = nullptr;
  bool help = false;
  bool version = false;
  int32_t card = 0;
  uint32_t offset = quennet::kInputOffset;
  uint32_t value = 0;
  std::optional<uint64_t> changes;
  std::optional<double> seconds;
  uint32_t deviceId = quennet::kDefaultDeviceId;
  bool loopback = false;
  std::string name;
};

// A number as the user may write it: decimal, or hexadecimal after 0x.
std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t number = 0;
  if (!quennet::parseNumber(text, number)) return std::nullopt;
  return number;
}

UsageError notValid(std::string_view text, const char* what, const char* range) {
  return {"'" + std::string(text) + "' is not a valid " + what + " (" + range + ")"};
}

int32_t parseCard(std::string_view text) {
  auto number = parseNumber(text);
  if (!number || *number > uint64_t{std::numeric_limits<int32_t>::max()})
    throw notValid(text, "card number", "0 to 2147483647");
  return static_cast<int32_t>(*number);
}

uint32_t parseWord(std::string_view text, const char* what) {
  auto number = parseNumber(text);
  if (!number || *number > std::numeric_limits<uint32_t>::max()) throw notValid(text, what, "0 to 0xFFFFFFFF");
  return static_cast<uint32_t>(*number);
}

uint32_t parseOffset(std::string_view text) {
  auto number = parseNumber(text);
  if (!number || *number > std::numeric_limits<uint32_t>::max() ||
      !quennet::isRegister(static_cast<uint32_t>(*number)))
    throw notValid(text, "offset", "0, 4, 8, ... 28");
  return static_cast<uint32_t>(*number);
}

uint64_t parseCount(std::string_view text) {
  auto number = parseNumber(text);
  if (!number) throw notValid(text, "count", "0 or more");
  return *number;
}

double parseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                      std::chars_format::fixed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
      seconds > 1e9)
    throw notValid(text, "number of seconds", "0 or more, such as 0.5");
  return seconds;
}

const Command* findCommand(std::string_view name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// Long options are known by codes from kHelp on, so that getopt's optopt tells short from long.
constexpr int kHelp = 1000, kVersion = 1001, kCount = 1002, kTimeout = 1003, kId = 1004, kLoopback = 1005;

// The option getopt has just refused. A short one may sit in a cluster such as -xh, where
// the element before optind is not the one that holds it.
std::string refusedOption(char** args) {
  if (optopt > 0 && optopt < kHelp) return std::string("-") + static_cast<char>(optopt);
  return args[optind - 1];
}

// getopt would take a negative number for an option. Such an argument is shown to it
// without its sign, so that it stays an argument, and gets its sign back when it is parsed.
class Signless {
 public:
  explicit Signless(std::vector<char*>& args) {
    for (char*& arg : args)
      if (arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1]))) hidden_.push_back(++arg);
  }
  std::string_view operator()(const char* arg) const {
    return std::find(hidden_.begin(), hidden_.end(), arg) != hidden_.end() ? arg - 1 : arg;
  }

 private:
  std::vector<const char*> hidden_;
};

Config parseArguments(int argc, char** argv) {
  Config config;
  static const option kGlobal[] = {
      {"help", no_argument, nullptr, kHelp}, {"version", no_argument, nullptr, kVersion}, {}};
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "+:h", kGlobal, nullptr)) != -1) {
    if (opt == 'h' || opt == kHelp) config.help = true;
    else if (opt == kVersion) config.version = true;
    else throw UsageError{"bad option '" + refusedOption(argv) + "'"};
  }
  if (optind == argc) {
    if (config.help || config.version) return config;
    throw UsageError{"no command given"};
  }

  std::string name = argv[optind++];
  if (name == "sim") {
    if (optind == argc) throw UsageError{"sim needs add, stats or reset"};
    if (std::string_view next = argv[optind]; next == "--help" || next == "-h") {
      config.help = true;
      return config;
    }
    name += std::string(" ") + argv[optind++];
  }
  config.command = findCommand(name);
  if (!config.command) throw UsageError{"unknown command '" + name + "'"};

  // The command's own options may come before, between or after its arguments.
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + optind, argv + argc);
  const Signless text(args);
  std::vector<option> options{{"help", no_argument, nullptr, kHelp}};
  if (name == "watch") {
    options.push_back({"count", required_argument, nullptr, kCount});
    options.push_back({"timeout", required_argument, nullptr, kTimeout});
  } else if (name == "sim add") {
    options.push_back({"id", required_argument, nullptr, kId});
    options.push_back({"loopback", no_argument, nullptr, kLoopback});
  }
  options.push_back({});
  optind = 0;
  while ((opt = getopt_long(static_cast<int>(args.size()), args.data(), ":h", options.data(), nullptr)) != -1) {
    switch (opt) {
      case 'h':
      case kHelp: config.help = true; break;
      case kCount: config.changes = parseCount(text(optarg)); break;
      case kTimeout: config.seconds = parseSeconds(text(optarg)); break;
      case kId: config.deviceId = parseWord(text(optarg), "device id"); break;
      case kLoopback: config.loopback = true; break;
      case ':': throw UsageError{"option '" + refusedOption(args.data()) + "' needs a value"};
      default: throw UsageError{"bad option '" + refusedOption(args.data()) + "' for " + name};
    }
  }
  if (config.help) return config;

  std::vector<std::string_view> operands;
  for (auto arg = args.begin() + optind; arg != args.end(); ++arg) operands.push_back(text(*arg));
  auto expect = [&](std::size_t least, std::size_t most) {
    if (operands.size() < least) throw UsageError{name + ": too few arguments"};
    if (operands.size() > most) throw UsageError{name + ": too many arguments"};
  };
  if (name == "list" || name == "sim reset") {
    expect(0, 0);
  } else if (name == "read") {
    expect(2, 2);
    config.card = parseCard(operands[0]);
    config.offset = parseOffset(operands[1]);
  } else if (name == "write") {
    expect(3, 3);
    config.card = parseCard(operands[0]);
    config.offset = parseOffset(operands[1]);
    config.value = parseWord(operands[2], "value");
  } else if (name == "watch") {
    expect(1, 2);
    config.card = parseCard(operands[0]);
    if (operands.size() == 2) config.offset = parseOffset(operands[1]);
  } else if (name == "sim add") {
    expect(1, 1);
    config.name = operands[0];
    if (auto fault = quennet::nameFault(config.name); !fault.empty()) throw UsageError{fault};
  } else if (name == "sim stats") {
    expect(1, 1);
    config.card = parseCard(operands[0]);
  }
  return config;
}

// Why what was printed has not reached standard output; empty when it has. A script must
// not take a lost list or a lost card number for success.
std::string outputFault() {
  const bool failedBefore = std::ferror(stdout);
  errno = 0;
  if (std::fflush(stdout) == 0 && !failedBefore) return {};
  std::string fault = "cannot write to standard output";
  if (errno != 0) fault += ": " + std::generic_category().message(errno);
  return fault;
}

// Waits a millisecond, or less when standard output has gone: a reader that closed the pipe
// would otherwise be noticed only at the next change.
bool waitWhileOutputStays() {
  pollfd out{STDOUT_FILENO, 0, 0};
  return !(::poll(&out, 1, 1) > 0 && (out.revents & (POLLERR | POLLHUP)));
}

// A bank or a board table that is there but unusable would otherwise look like no cards at
// all, or shift the numbers of the simulated cards.
void checkCards() {
  if (const std::string& error = quennet::boardTable().error; !error.empty()) throw Failure{error};
  if (const std::string fault = quennet::simulatedBankFault(); !fault.empty()) throw Failure{fault};
}

std::string noCard(int32_t card, int32_t count) {
  return "no card " + std::to_string(card) + " (" + std::to_string(count) +
         (count == 1 ? " card)" : " cards)");
}

// "simulated", "pci 0000:03:00.0"
std::string whereIs(const quennet::Card& card) {
  const quennet::CardIdentity& identity = card.identity();
  const std::string kind = identity.kind ? identity.kind->name : "";
  return identity.place.empty() ? kind : kind + " " + identity.place;
}

std::string cardFault(int32_t number, const quennet::Card& card, const std::string& fault) {
  return "card " + std::to_string(number) + " (" + whereIs(card) + "): " + fault;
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

// Lists every card it can. A table that cannot be read or a bank that is not one fails the
// list, since cards may be missing from it; bad table lines and cards that cannot be used are
// only told. Names are escaped: a name holds whatever bytes were given to sim add.
int list() {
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
  auto show = [](uint32_t word) {
    std::printf("%s  0x%08X\n", timestamp().c_str(), word);
    if (std::string fault = outputFault(); !fault.empty()) throw Failure{fault};
  };
  uint32_t last = RelInPortL(config.card, config.offset);
  show(last);
  uint64_t changes = 0;
  while (!interrupted && (!config.changes || changes < *config.changes)) {
    if (config.seconds &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(*config.seconds))
      break;
    if (!waitWhileOutputStays())
      throw Failure{"cannot write to standard output: " + std::generic_category().message(EPIPE)};
    const uint32_t word = RelInPortL(config.card, config.offset);
    if (stillThere() && word != last) {
      show(word);
      last = word;
      ++changes;
    }
  }
  return 0;
}

int simAdd(const Config& config) {
  const quennet::BankLocation location = quennet::bankLocation();
  if (auto fault = quennet::prepareFolder(location); !fault.empty()) throw Failure{fault};
  int32_t index = 0;
  const uint32_t flags = config.loopback ? quennet::kLoopback : 0;
  if (auto fault = quennet::addCard(location.file, config.deviceId, flags, config.name, index); !fault.empty())
    throw Failure{fault};
  const int32_t card = quennet::cardNumber(quennet::simulatedKind, index);
  std::printf("%d\n", card);
  if (std::string fault = outputFault(); !fault.empty())
    throw Failure{"card " + std::to_string(card) + " added, but " + fault};
  return 0;
}

int simStats(const Config& config) {
  const auto counters = quennet::simulatedCounters(requireCard(config.card));
  if (!counters) throw Failure{"card " + std::to_string(config.card) + " is not simulated"};
  std::printf("reads=%llu writes=%llu\n", static_cast<unsigned long long>(counters->reads),
              static_cast<unsigned long long>(counters->writes));
  return 0;
}

// Writes and waits for the card's answer: a device on the network answers within a second,
// and a word it refused or never received is no success.
int write(const Config& config) {
  quennet::Card& card = requireCard(config.card);
  using State = quennet::Delivery::State;
  quennet::Delivery delivery = card.send(config.offset, config.value);
  if (delivery.state == State::kPending)
    delivery = card.follow(delivery.sequence, quennet::Card::Clock::now() + kWriteAnswerWait);
  switch (delivery.state) {
    case State::kTaken: return 0;
    case State::kPending: delivery.why = "no answer from the device to the write"; break;
    case State::kRefused:
    case State::kNoAnswer: break;
  }
  throw Failure{cardFault(config.card, card, delivery.why)};
}

int simReset() {
  const quennet::BankLocation location = quennet::bankLocation();
  if (auto fault = quennet::privateFolderFault(location.folder); !fault.empty()) throw Failure{fault};
  if (auto fault = quennet::removeBank(location.file); !fault.empty()) throw Failure{fault};
  return 0;
}

int run(const Config& config) {
  const std::string_view name = config.command->name;
  if (name == "list") return list();
  if (name == "read") {
    requireCard(config.card);
    std::printf("0x%08X\n", RelInPortL(config.card, config.offset));
    return 0;
  }
  if (name == "write") return write(config);
  if (name == "watch") return watch(config);
  if (name == "sim add") return simAdd(config);
  if (name == "sim stats") return simStats(config);
  return simReset();
}

// Keeps descriptors 0, 1 and 2 taken: a file the library opens (a bank, a board's registers)
// would otherwise get the number of a closed standard output and receive what is printed.
// Each is opened the wrong way round, so that using it fails as it would if it were closed.
void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}

int runCommand(const Config& config) {
  if (config.help) {
    printUsage(stdout, config.command);
    return 0;
  }
  if (config.version) {
    std::printf("%s (Tarnvel Switchbox) %s\n", kProgram, QUENNET_VERSION);
    return 0;
  }
  try {
    return run(config);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s: %s\n", kProgram, failure.message.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
  }
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // serve has options and a help text of its own.
  if (argc > 1 && std::string_view(argv[1]) == "serve") return quennet::serve::main(argc - 1, argv + 1);
  std::setlocale(LC_CTYPE, "");  // names in the user's characters pass unescaped
  // A reader that went away is an output error like any other, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  Config config;
  try {
    config = parseArguments(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, error.message.c_str(), kProgram);
    return kBadUsage;
  }
  // A command that failed has said why; its output may have failed with it.
  const int status = runCommand(config);
  if (std::string fault = outputFault(); status == 0 && !fault.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, fault.c_str());
    return kFailed;
  }
  return status;
}
