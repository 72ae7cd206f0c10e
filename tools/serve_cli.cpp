// quennet serve: its command line and help.
#include <arpa/inet.h>
#include <grp.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "serve.h"

namespace quennet::serve {
namespace {

using cli::parseNumber;
using cli::UsageError;

// Upper bound for both --max-clients and --max-per-client; larger values are rejected as usage
// errors.
constexpr int kMaxClientsLimit = 1000;  // stays under the usual limit of 1024 open files

// Long help for the serve command, handed to kServeCommand below together with its one-line
// summary.
constexpr char kHelp[] =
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
    "Modbus has no authentication: whoever reaches a listening address can switch the\n"
    "outputs. One line per connection opened or closed and per error goes to stderr.";

// Both bounds are inclusive. For example, with bounds 1 and 1000, "0" and "1001" throw while "1"
// and "1000" are returned. A text that parseNumber cannot read throws the same error, and the
// message names `what` and the text as given.
uint64_t parseBounded(std::string_view text, uint64_t least, uint64_t most, const char* what) {
  auto number = parseNumber(text);
  if (!number || *number < least || *number > most)
    throw UsageError{"bad " + std::string(what) + " '" + std::string(text) + "'"};
  return *number;
}

// --watchdog and --idle-timeout: bare seconds, more than 0.
Clock::duration parseTime(std::string_view text, const char* what) {
  // Bounds of one microsecond and one million seconds go to cli::parseDuration, with seconds as
  // the default unit; the result is then cast to the clock's duration.
  return std::chrono::duration_cast<Clock::duration>(cli::parseDuration(
      text, what, cli::TimeUnit::kSeconds, std::chrono::microseconds(1), std::chrono::seconds(1000000)));
}

// ADDR:PORT with a numeric IPv4 address, or [ADDR]:PORT with an IPv6 one. Port 0 lets the
// system choose; the log says which it chose.
Endpoint parseEndpoint(std::string_view text) {
  // The error is built once, so every malformed form below throws the same message.
  const UsageError bad{"bad listen address '" + std::string(text) +
                       "' (ADDR:PORT, or [ADDR]:PORT for IPv6, with a numeric address)"};
  // The last colon splits off the port, so the colons inside a bracketed IPv6 address stay in the
  // host: "[::1]:502" gives host "[::1]" and port 502.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw bad;
  std::string host(text.substr(0, colon));
  const auto port = parseNumber(text.substr(colon + 1));
  // Port 0 passes and is bound as given.
  if (!port || *port > 65535) throw bad;

  Endpoint endpoint;
  // The original spelling is kept for messages; Server::listen falls back to endpointText only
  // when it is empty.
  endpoint.text = text;
  // Only brackets select IPv6. An unbracketed "::1:502" takes the IPv4 branch, where inet_pton
  // rejects "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) != 1) throw bad;
    // The length tells bind how much of the sockaddr_storage holds the address.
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
  // Without a slash, npos makes the substr below take the whole text as the host.
  const size_t slash = text.find('/');
  std::string host(text.substr(0, slash));
  // Brackets are stripped here, so "[::1]/128" and "::1/128" parse alike.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  Prefix prefix;
  // IPv4 is tried first, and either family writes into the same bytes buffer. The full width is
  // the default, so an address without /PREFIX matches that one host only.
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
    // The cast cannot lose anything, since the value is at most 128 here.
    prefix.bits = static_cast<unsigned>(*bits);
  }
  return prefix;
}

// A group by name or number, as --allow-group names it.
std::pair<gid_t, std::string> parseGroup(std::string_view text) {
  // The name is looked up first, so a group whose name is all digits is found by name rather than
  // by number.
  const std::string name(text);
  if (const group* found = getgrnam(name.c_str())) return {found->gr_gid, found->gr_name};
  // The largest gid_t value is not accepted. The name is taken from the group entry, so a numeric
  // argument is reported by its name.
  if (const auto number = parseNumber(text); number && *number <= std::numeric_limits<gid_t>::max() - 1)
    if (const group* found = getgrgid(static_cast<gid_t>(*number))) return {found->gr_gid, found->gr_name};
  throw UsageError{"no group '" + name + "' for --allow-group"};
}

Config parse(cli::Arguments args) {
  Config config;
  // This flag records whether --safe-word was given, since its stored default of 0 cannot show
  // that.
  bool safeWordGiven = false;
  const std::vector<cli::Option> options{
      {"listen", 0, "ADDR:PORT", "listen there, [ADDR]:PORT for IPv6; repeatable\n(default 127.0.0.1:1502)",
       [&](std::string_view value) { config.listen.push_back(parseEndpoint(value)); }},
      {"allow", 0, "ADDR[/PREFIX]", "accept connections only from these addresses or networks;\n"
                                   "repeatable; others are closed at once",
       [&](std::string_view value) { config.allow.push_back(parsePrefix(value)); }},
      {"allow-group", 0, "GROUP", "accept connections from this machine only, and only from root\n"
                                 "and members of GROUP: the kernel must show the connection's\n"
                                 "other end as an open socket of such a user in this network\n"
                                 "namespace; anything else is refused; repeatable",
       [&](std::string_view value) { config.allowGroups.push_back(parseGroup(value)); }},
      {"read-only", 0, nullptr, "answer every write with exception 0x01", [&](std::string_view) { config.readOnly = true; }},
      {"watchdog", 0, "TIME", "when a card written over the network has had no request for\n"
                             "TIME (bare seconds), set its outputs 0 to 11 to the safe word, once",
       [&](std::string_view value) { config.watchdog = parseTime(value, "watchdog time"); }},
      {"safe-word", 0, "VALUE", "outputs 0 to 11 for the watchdog (default 0: all off)",
       [&](std::string_view value) {
         // The upper bound is kChannelMask, as the message says (0 to 0xFFF).
         config.safeWord = static_cast<uint32_t>(parseBounded(value, 0, kChannelMask, "safe word (0 to 0xFFF)"));
         safeWordGiven = true;
       }},
      {"card", 0, "N", "serve card N only; repeatable (default: every card)",
       [&](std::string_view value) {
         // The bound keeps card + 1, the unit id, within int32_t.
         config.cards.push_back(static_cast<int32_t>(
             parseBounded(value, 0, std::numeric_limits<int32_t>::max() - 1, "card number")));
       }},
      {"idle-timeout", 0, "TIME", "close a connection that sends no request for TIME\n(bare seconds; default 60)",
       [&](std::string_view value) { config.idleTimeout = parseTime(value, "idle timeout"); }},
      {"max-clients", 0, "N", "connections at once (default 128); more are closed at once",
       [&](std::string_view value) {
         config.maxClients = static_cast<int>(parseBounded(value, 1, kMaxClientsLimit, "number of clients (1 to 1000)"));
       }},
      {"max-per-client", 0, "N", "connections at once from one user of this machine (the owner\n"
                                "of the client's socket), or from one other address (default\n"
                                "64); when every place is taken, the newest connection of whoever\n"
                                "holds the most makes room for one who holds fewer",
       [&](std::string_view value) {
         config.maxPerClient = static_cast<int>(parseBounded(value, 1, kMaxClientsLimit, "number of clients (1 to 1000)"));
       }}};
  // Leftover operands are checked by expectArguments with bounds 0 and 0, so serve accepts options
  // only.
  cli::expectArguments(cli::kServeCommand, cli::parseOptions(cli::kServeCommand, args, options).size(), 0, 0);
  // This check runs after every option is read, so --safe-word and --watchdog may come in either
  // order.
  if (safeWordGiven && !config.watchdog) throw UsageError{"--safe-word needs --watchdog"};
  // The default listen address applies only when no --listen was given; any --listen replaces it.
  if (config.listen.empty()) config.listen.push_back(parseEndpoint("127.0.0.1:1502"));
  return config;
}

// A UsageError from parse leaves before runServer starts, so nothing is opened on a bad command
// line.
int serve(cli::Arguments args) { return runServer(parse(args)); }

}  // namespace
}  // namespace quennet::serve

namespace quennet::cli {

// Registers serve under the cli namespace with its usage, summary, help and entry point.
const Command kServeCommand{"serve", "[OPTION...]", "serve every card over Modbus TCP", serve::kHelp, serve::serve};

}  // namespace quennet::cli
