// quennet serve: its command line and help.
#include <arpa/inet.h>
#include <getopt.h>
#include <grp.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "cli.h"
#include "serve.h"

namespace quennet::serve {
namespace {

using cli::kBadUsage;
using cli::parseNumber;
using cli::UsageError;

constexpr int kMaxClientsLimit = 1000;  // stays under the usual limit of 1024 open files

constexpr char kUsage[] =
    "Usage:\n"
    "  quennet serve [--listen ADDR:PORT]... [--allow ADDR[/PREFIX]]... [--read-only]\n"
    "                [--watchdog SECONDS [--safe-word VALUE]] [--card N]...\n"
    "                [--allow-group GROUP]... [--idle-timeout SECONDS] [--max-clients N]\n"
    "                [--max-per-client N]\n";

constexpr char kHelp[] =
    "\n"
    "Serves the cards over Modbus TCP until SIGINT or SIGTERM; SIGHUP takes up the cards afresh\n"
    "(a replaced bank, a new board table). Unit id = card number + 1; unit 0 answers 0x0B.\n"
    "  coils 0-11              outputs 0 to 11 (read coils, write single coil, write multiple\n"
    "                          coils); a write changes only the outputs it names\n"
    "  discrete inputs 0-11    inputs 0 to 11\n"
    "  holding registers 0-15  the eight 32-bit registers, raw and read only: register 2k is\n"
    "                          the low 16 bits of the register at offset 4k, 2k+1 the high\n"
    "Exceptions: 0x01 function not served, 0x02 address outside these, 0x03 bad quantity or\n"
    "value, 0x04 card cannot be reached or refused the write, 0x0B no card for the unit.\n"
    "\n"
    "  --listen ADDR:PORT      listen there, [ADDR]:PORT for IPv6; repeatable\n"
    "                          (default 127.0.0.1:1502)\n"
    "  --allow ADDR[/PREFIX]   accept connections only from these addresses or networks;\n"
    "                          repeatable; others are closed at once\n"
    "  --allow-group GROUP     accept connections from this machine only, and only from root\n"
    "                          and members of GROUP: the kernel must show the connection's\n"
    "                          other end as an open socket of such a user in this network\n"
    "                          namespace; anything else is refused; repeatable\n"
    "  --read-only             answer every write with exception 0x01\n"
    "  --watchdog SECONDS      when a card written over the network has had no request for\n"
    "                          SECONDS, set its outputs 0 to 11 to the safe word, once\n"
    "  --safe-word VALUE       outputs 0 to 11 for the watchdog (default 0: all off)\n"
    "  --card N                serve card N only; repeatable (default: every card)\n"
    "  --idle-timeout SECONDS  close a connection that sends no request for SECONDS\n"
    "                          (default 60)\n"
    "  --max-clients N         connections at once (default 128); more are closed at once\n"
    "  --max-per-client N      connections at once from one user of this machine (the owner\n"
    "                          of the client's socket), or from one other address (default\n"
    "                          64); when every place is taken, the newest connection of whoever\n"
    "                          holds the most makes room for one who holds fewer\n"
    "\n"
    "Modbus has no authentication: whoever reaches a listening address can switch the\n"
    "outputs. One line per connection opened or closed and per error goes to stderr.\n";


uint64_t parseBounded(std::string_view text, uint64_t least, uint64_t most, const char* what) {
  auto number = parseNumber(text);
  if (!number || *number < least || *number > most)
    throw UsageError{"bad " + std::string(what) + " '" + std::string(text) + "'"};
  return *number;
}

Clock::duration parseSeconds(std::string_view text, const char* what) {
  const auto value = cli::parseSeconds(text);
  if (!value || !(*value > 0) || *value > 1e6)
    throw UsageError{"bad " + std::string(what) + " '" + std::string(text) + "' (seconds, more than 0)"};
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*value));
}

// ADDR:PORT with a numeric IPv4 address, or [ADDR]:PORT with an IPv6 one. Port 0 lets the
// system choose; the log says which it chose.
Endpoint parseEndpoint(std::string_view text) {
  const UsageError bad{"bad listen address '" + std::string(text) +
                       "' (ADDR:PORT, or [ADDR]:PORT for IPv6, with a numeric address)"};
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw bad;
  std::string host(text.substr(0, colon));
  const auto port = parseNumber(text.substr(colon + 1));
  if (!port || *port > 65535) throw bad;

  Endpoint endpoint;
  endpoint.text = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) != 1) throw bad;
    endpoint.length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(endpoint.address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) throw bad;
    endpoint.length = sizeof in;
  }
  return endpoint;
}

// ADDR[/PREFIX], IPv4 or IPv6 (brackets allowed); the bits past the prefix are ignored.
Prefix parsePrefix(std::string_view text) {
  const UsageError bad{"bad address or network '" + std::string(text) + "' for --allow (ADDR[/PREFIX])"};
  const size_t slash = text.find('/');
  std::string host(text.substr(0, slash));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  Prefix prefix;
  if (inet_pton(AF_INET, host.c_str(), prefix.bytes.data()) == 1) {
    prefix.family = AF_INET;
    prefix.bits = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), prefix.bytes.data()) == 1) {
    prefix.family = AF_INET6;
    prefix.bits = 128;
  } else {
    throw bad;
  }
  if (slash != std::string_view::npos) {
    const auto bits = parseNumber(text.substr(slash + 1));
    if (!bits || *bits > prefix.bits || text.substr(slash + 1).starts_with("0x")) throw bad;
    prefix.bits = static_cast<unsigned>(*bits);
  }
  return prefix;
}

// A group by name or number, as --allow-group names it.
std::pair<gid_t, std::string> parseGroup(std::string_view text) {
  const std::string name(text);
  if (const group* found = getgrnam(name.c_str())) return {found->gr_gid, found->gr_name};
  if (const auto number = parseNumber(text); number && *number <= std::numeric_limits<gid_t>::max() - 1)
    if (const group* found = getgrgid(static_cast<gid_t>(*number))) return {found->gr_gid, found->gr_name};
  throw UsageError{"no group '" + name + "' for --allow-group"};
}

}  // namespace

Config parseArguments(int argc, char** argv) {
  Config config;
  enum { kListen = 1000, kAllow, kReadOnly, kWatchdog, kSafeWord, kCard, kIdle, kMaxClients, kMaxPerClient, kAllowGroup };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"listen", required_argument, nullptr, kListen},
      {"allow", required_argument, nullptr, kAllow},
      {"read-only", no_argument, nullptr, kReadOnly},
      {"watchdog", required_argument, nullptr, kWatchdog},
      {"safe-word", required_argument, nullptr, kSafeWord},
      {"card", required_argument, nullptr, kCard},
      {"idle-timeout", required_argument, nullptr, kIdle},
      {"max-clients", required_argument, nullptr, kMaxClients},
      {"max-per-client", required_argument, nullptr, kMaxPerClient},
      {"allow-group", required_argument, nullptr, kAllowGroup},
      {}};
  bool safeWordGiven = false;
  opterr = 0;
  optind = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'h': config.help = true; break;
      case kListen: config.listen.push_back(parseEndpoint(optarg)); break;
      case kAllow: config.allow.push_back(parsePrefix(optarg)); break;
      case kReadOnly: config.readOnly = true; break;
      case kWatchdog: config.watchdog = parseSeconds(optarg, "watchdog time"); break;
      case kSafeWord:
        config.safeWord = static_cast<uint32_t>(parseBounded(optarg, 0, kChannelMask, "safe word (0 to 0xFFF)"));
        safeWordGiven = true;
        break;
      case kCard:
        config.cards.push_back(static_cast<int32_t>(
            parseBounded(optarg, 0, std::numeric_limits<int32_t>::max() - 1, "card number")));
        break;
      case kIdle: config.idleTimeout = parseSeconds(optarg, "idle timeout"); break;
      case kMaxClients:
        config.maxClients = static_cast<int>(parseBounded(optarg, 1, kMaxClientsLimit, "number of clients (1 to 1000)"));
        break;
      case kMaxPerClient:
        config.maxPerClient = static_cast<int>(parseBounded(optarg, 1, kMaxClientsLimit, "number of clients (1 to 1000)"));
        break;
      case kAllowGroup: config.allowGroups.push_back(parseGroup(optarg)); break;
      case ':': throw UsageError{"option '" + std::string(argv[optind - 1]) + "' needs a value"};
      default: throw UsageError{"bad option '" + std::string(argv[optind - 1]) + "' for serve"};
    }
  }
  if (config.help) return config;
  if (optind < argc) throw UsageError{"serve: too many arguments"};
  if (safeWordGiven && !config.watchdog) throw UsageError{"--safe-word needs --watchdog"};
  if (config.listen.empty()) config.listen.push_back(parseEndpoint("127.0.0.1:1502"));
  return config;
}

int main(int argc, char** argv) {
  // Before anything is written: a log pipe whose reader left must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  Config config;
  try {
    config = parseArguments(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s\n%sTry 'quennet serve --help' for more.\n", cli::kProgram,
                 error.message.c_str(), kUsage);
    return kBadUsage;
  }
  if (config.help) {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  return runServer(config);
}

}  // namespace quennet::serve
