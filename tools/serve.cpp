// quennet serve: a Modbus TCP server over the cards. One thread and one poll() loop over every
// socket; each client's bytes are gathered without blocking and only whole frames reach the
// request path, so a client that sends half a frame, or nothing, holds up no other.
#include "serve.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "Quennet.h"
#include "numbering.h"

namespace quennet::serve {

namespace {

// The same name and exit statuses as the rest of the tool: 1 for a failure, 2 for bad usage.
constexpr char kProgram[] = "quennet";
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// 8 registers × 2 halves = 16 holding registers, the size of the mapping's register table.
constexpr unsigned kRegisterHalves = 16;   // eight 32-bit registers as 16-bit holding registers
// Bytes 0 to 6 form the header: unit id at frame[6] and function code at frame[7], the first byte
// of the PDU.
constexpr size_t kHeader = 7;              // MBAP header: transaction, protocol, length, unit
// The MBAP length field counts the unit byte plus the PDU. With libmodbus's 253-byte PDU limit,
// that is at most 254.
constexpr unsigned kMaxMbapLength = 1 + MODBUS_MAX_PDU_LENGTH;  // the unit and the PDU
// Also the upper bound that --max-clients accepts.
constexpr int kMaxClientsLimit = 1000;     // stays under the usual limit of 1024 open files
// How often a write on its way to a device is looked at, and how long it may take at most:
// the device answers within a second, after the read it may be answering first.
constexpr auto kPendingLook = std::chrono::milliseconds(5);
// A write still pending after this long is answered with exception 0x0B. The watchdog's safe word
// gets the same limit.
constexpr auto kLongestDeviceWait = std::chrono::milliseconds(2500);

// Printed on a usage error and ahead of kHelp for --help.
constexpr char kUsage[] =
    "Usage:\n"
    "  quennet serve [--listen ADDR:PORT]... [--allow ADDR[/PREFIX]]... [--read-only]\n"
    "                [--watchdog SECONDS [--safe-word VALUE]] [--card N]...\n"
    "                [--idle-timeout SECONDS] [--max-clients N]\n";

// Printed after kUsage for --help only.
constexpr char kHelp[] =
    "\n"
    "Serves the cards over Modbus TCP until SIGINT or SIGTERM. Unit id = card number + 1.\n"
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
    "  --read-only             answer every write with exception 0x01\n"
    "  --watchdog SECONDS      when a card written over the network has had no request for\n"
    "                          SECONDS, set its outputs 0 to 11 to the safe word, once\n"
    "  --safe-word VALUE       outputs 0 to 11 for the watchdog (default 0: all off)\n"
    "  --card N                serve card N only; repeatable (default: every card)\n"
    "  --idle-timeout SECONDS  close a connection that sends no request for SECONDS\n"
    "                          (default 60)\n"
    "  --max-clients N         connections at once (default 128); more are closed at once\n"
    "\n"
    "Modbus has no authentication: whoever reaches a listening address can switch the\n"
    "outputs. One line per connection opened or closed and per error goes to stderr.\n";

// The attribute lets the compiler check arguments against the pattern, as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // Text longer than 511 characters is cut short by vsnprintf, not overrun.
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// %g drops trailing zeros: 60 s prints as 60 and 0.5 s prints as 0.5.
std::string seconds(Clock::duration duration) {
  return format("%g", std::chrono::duration<double>(duration).count());
}

// The address of a socket as a user writes it: 127.0.0.1:1502, [::1]:1502. An IPv4 client of
// an IPv6 socket shows as IPv4.
std::string endpointText(const sockaddr_storage& address) {
  // If inet_ntop fails, the host prints as ?.
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return format("%s:%u", host, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
    return format("%s:%u", host, ntohs(in6.sin6_port));
  }
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return format("[%s]:%u", host, ntohs(in6.sin6_port));
}

// The address bytes and family of a peer, an IPv4-mapped IPv6 address taken as IPv4.
Prefix hostOf(const sockaddr_storage& address) {
  // The result is matched against the --allow prefixes, so a mapped client is compared with IPv4
  // networks as IPv4.
  Prefix host;
  if (address.ss_family == AF_INET) {
    host.family = AF_INET;
    host.bits = 32;
    std::memcpy(host.bytes.data(), &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    return host;
  }
  const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {
    host.family = AF_INET;
    host.bits = 32;
    std::memcpy(host.bytes.data(), &in6.s6_addr[12], 4);
    return host;
  }
  host.family = AF_INET6;
  host.bits = 128;
  std::memcpy(host.bytes.data(), &in6, 16);
  return host;
}

// Whole bytes are compared first, then the top bits of the next byte. For /20, 2 bytes are
// compared, then the byte at index 2 under mask 0xF0. /0 matches every host of the same family.
bool contains(const Prefix& network, const Prefix& host) {
  if (network.family != host.family) return false;
  const unsigned whole = network.bits / 8, rest = network.bits % 8;
  if (std::memcmp(network.bytes.data(), host.bytes.data(), whole) != 0) return false;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (network.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

bool isLoopback(const sockaddr_storage& address) {
  const Prefix host = hostOf(address);
  if (host.family == AF_INET) return host.bytes[0] == 127;
  return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(host.bytes.data()));
}

// --- The command line ---

std::optional<uint64_t> parseNumber(std::string_view text) {
  // Decimal, or hex after 0x. Empty text, a bare "0x", a sign, trailing characters, or a value
  // over 64 bits all give nullopt.
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Both bounds are inclusive. The message names what was bad and quotes the text as given.
uint64_t parseBounded(std::string_view text, uint64_t least, uint64_t most, const char* what) {
  auto number = parseNumber(text);
  if (!number || *number < least || *number > most)
    throw UsageError{"bad " + std::string(what) + " '" + std::string(text) + "'"};
  return *number;
}

// Plain decimal only, so 1e3 stops at the e and is rejected. !(value > 0) also rejects NaN, and
// the 1e6 cap rejects infinity.
Clock::duration parseSeconds(std::string_view text, const char* what) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::fixed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value > 0) ||
      value > 1e6)
    throw UsageError{"bad " + std::string(what) + " '" + std::string(text) + "' (seconds, more than 0)"};
  // Fractions are kept, so 0.25 gives a quarter second in Clock ticks.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// ADDR:PORT with a numeric IPv4 address, or [ADDR]:PORT with an IPv6 one. Port 0 lets the
// system choose; the log says which it chose.
Endpoint parseEndpoint(std::string_view text) {
  // Built once here and thrown from each check below.
  const UsageError bad{"bad listen address '" + std::string(text) +
                       "' (ADDR:PORT, or [ADDR]:PORT for IPv6, with a numeric address)"};
  // The last colon splits host from port, so [::1]:1502 gives the host [::1] and the port 1502,
  // and the colons inside the brackets stay in the host.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw bad;
  std::string host(text.substr(0, colon));
  const auto port = parseNumber(text.substr(colon + 1));
  // Port 0 is accepted and left for the system to choose.
  if (!port || *port > 65535) throw bad;

  Endpoint endpoint;
  // Brackets mean IPv6. Anything else must be a numeric IPv4 address, so a host name fails
  // inet_pton.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) != 1) throw bad;
    // bind needs the length of the family's own sockaddr, not the size of the storage.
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
  // With no slash, substr(0, npos) takes the whole text as the host.
  const size_t slash = text.find('/');
  std::string host(text.substr(0, slash));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  Prefix prefix;
  // IPv4 is tried first, and only 4 bytes are written; IPv6 fills 16.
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
    // The prefix must be decimal (a 0x prefix is rejected) and no longer than the address, so /33
    // on IPv4 or /129 on IPv6 is refused.
    if (!bits || *bits > prefix.bits || text.substr(slash + 1).starts_with("0x")) throw bad;
    prefix.bits = static_cast<unsigned>(*bits);
  }
  return prefix;
}

// --- The server ---

struct Client {
  // Set to -1 when the connection is closed. The Client stays in clients_ until the next erase_if
  // in run.
  int fd;
  std::string peer;
  // Set at accept, so the idle timeout also counts from the moment of connecting.
  Clock::time_point lastRequest;
  // Holds this client's bytes until a whole frame is in, plus the frame whose answer waits for a
  // device.
  Inbox inbox;
};

// One instance drives the whole server; run's loop is the only caller of the private members.
class Server {
 public:
  explicit Server(const Config& config) : config_(config), units_(config) {
    // Never connected. Each answer goes to the socket set with modbus_set_socket just before it is
    // built.
    ctx_ = modbus_new_tcp(nullptr, MODBUS_TCP_DEFAULT_PORT);  // only sends answers; never connects
    if (!ctx_) throw std::bad_alloc();
  }

  // Only descriptors still held here are closed. ctx_ is detached from the last client's socket
  // before it is freed.
  ~Server() {
    for (const auto& client : clients_) ::close(client->fd);
    for (int fd : listeners_) ::close(fd);
    if (signals_ >= 0) ::close(signals_);
    modbus_set_socket(ctx_, -1);
    modbus_free(ctx_);
  }

  int run();

 private:
  std::string listen();
  void accept(int listener, Clock::time_point now);
  void receive(Client& client, Clock::time_point now);
  void close(Client& client, const std::string& why);
  void resume(Client& client, Clock::time_point now);
  std::optional<Clock::time_point> nextDeadline(Clock::time_point now);

  // A reference, so the Config must outlive the Server.
  const Config& config_;
  Units units_;
  modbus_t* ctx_;
  // Stays -1 until run creates the signalfd.
  int signals_ = -1;
  std::vector<int> listeners_;
  // Held by pointer so that a Client& passed down the request path stays valid while the vector
  // changes.
  std::vector<std::unique_ptr<Client>> clients_;
};

// Opens every listening socket, or says why one cannot be opened.
std::string Server::listen() {
  // Stops at the first endpoint that fails. The sockets opened so far are in listeners_, and the
  // destructor closes them.
  for (const Endpoint& endpoint : config_.listen) {
    sockaddr_storage address = endpoint.address;
    const std::string wanted = endpointText(address);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "cannot listen on " + wanted + ": " + std::strerror(errno);
    listeners_.push_back(fd);
    const int on = 1;
    // Allows a restart to bind a port whose old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // [::]:PORT and 0.0.0.0:PORT are separate sockets, so both can be given.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), endpoint.length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
      return "cannot listen on " + wanted + ": " + std::strerror(errno);
    socklen_t length = sizeof address;
    // Reads the address actually bound, so a requested port 0 is logged with the port the system
    // gave.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string bound = endpointText(address);
    log("listening on " + bound);
    // The warning also states when no --allow list narrows who may connect.
    if (!isLoopback(address))
      log(bound + " is not a loopback address: every host that reaches it can read and switch "
                  "the outputs" + (config_.allow.empty() ? " (no --allow given)" : ""));
  }
  return {};
}

// The listener is non-blocking, so this keeps accepting until EAGAIN and takes every connection
// that is waiting in one pass.
void Server::accept(int listener, Clock::time_point now) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Both interrupted and aborted connections are retried; any other error except EAGAIN is
      // logged and ends the pass.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log(std::string("cannot accept a connection: ") + std::strerror(errno));
      return;
    }
    const std::string name = endpointText(peer);
    const Prefix host = hostOf(peer);
    // An empty --allow list accepts every peer; otherwise the peer must fall inside at least one
    // prefix.
    if (!config_.allow.empty() &&
        std::none_of(config_.allow.begin(), config_.allow.end(),
                     [&](const Prefix& network) { return contains(network, host); })) {
      log(name + " refused: not in --allow");
      ::close(fd);
      continue;
    }
    // Closed clients were erased before accept is called, so their slots count as free.
    if (clients_.size() >= static_cast<size_t>(config_.maxClients)) {
      log(name + format(" refused: the limit of %d connections is reached", config_.maxClients));
      ::close(fd);
      continue;
    }
    const int on = 1;  // answers are small and go out one by one
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // lastRequest starts at the time of connecting, so a client that never sends is closed after
    // the idle timeout.
    clients_.push_back(std::make_unique<Client>(Client{fd, name, now, {}}));
    log(name + format(" connected (%zu open)", clients_.size()));
  }
}

// One recv per readiness, into the inbox's free room. The next poll brings the rest.
void Server::receive(Client& client, Clock::time_point now) {
  const std::span<uint8_t> room = client.inbox.room();
  const ssize_t n = ::recv(client.fd, room.data(), room.size(), 0);
  // Zero bytes means the peer has shut down its side.
  if (n == 0) return close(client, "by the client");
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return close(client, std::strerror(errno));
  }
  // Answers built while the inbox handles these bytes go to this client.
  modbus_set_socket(ctx_, client.fd);
  const std::string fault = client.inbox.received(static_cast<size_t>(n), units_, ctx_, now);
  // Only a whole frame renews the idle clock, so a client that trickles partial bytes is still
  // closed after the timeout.
  if (client.inbox.takeRequests()) client.lastRequest = now;
  // Closed after the clock is updated; run erases the entry.
  if (!fault.empty()) close(client, fault);
}

// Logs first, so the line is there by the time the client sees the end of the connection.
void Server::close(Client& client, const std::string& why) {
  // The fd is set to -1 before counting, so the logged number excludes this connection. The entry
  // is removed later by run.
  const int fd = std::exchange(client.fd, -1);
  const auto open = std::count_if(clients_.begin(), clients_.end(),
                                  [](const auto& other) { return other->fd >= 0; });
  log(client.peer + " closed: " + why + format(" (%zd open)", static_cast<ssize_t>(open)));
  ::close(fd);
}

// The earliest of the watchdog's next time and each client's own due time. A client waiting on a
// device is looked at again 5 ms from now; otherwise it is due when its idle timeout ends.
std::optional<Clock::time_point> Server::nextDeadline(Clock::time_point now) {
  std::optional<Clock::time_point> next = units_.checkWatchdog(now);
  for (const auto& client : clients_) {
    const Clock::time_point due =
        client->inbox.waiting() ? now + kPendingLook : client->lastRequest + config_.idleTimeout;
    if (!next || due < *next) next = due;
  }
  return next;
}

// Answers what waited for a device, and the requests that came behind it.
void Server::resume(Client& client, Clock::time_point now) {
  // Answers go to this client's socket. A fault closes it.
  modbus_set_socket(ctx_, client.fd);
  if (const std::string fault = client.inbox.resume(units_, ctx_, now); !fault.empty()) close(client, fault);
}

// Sets up signals and listeners, then loops on poll until SIGINT or SIGTERM.
int Server::run() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked first so the signals wait in the signalfd instead of ending the process; the signalfd
  // must see the same set.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signals_ = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) {
    log(std::string("cannot watch for signals: ") + std::strerror(errno));
    return kFailed;
  }
  if (const std::string fault = listen(); !fault.empty()) {
    log(fault);
    return kFailed;
  }
  std::string serving = "serving ";
  if (config_.cards.empty()) {
    // The count is taken at start only for the log. served() checks GetNumCards again on each
    // request.
    serving += format("every card (%d now)", GetNumCards());
  } else {
    serving += "cards";
    for (int32_t card : config_.cards) serving += format(" %d", card);
  }
  serving += " as unit = card number + 1";
  if (config_.readOnly) serving += ", read only";
  if (config_.watchdog)
    serving += ", watchdog " + seconds(*config_.watchdog) + format(" s to 0x%03X", config_.safeWord);
  log(serving);

  std::vector<pollfd> polled;
  for (;;) {
    Clock::time_point now = Clock::now();
    const auto deadline = nextDeadline(now);
    int timeout = -1;
    if (deadline) {
      // Rounded up so that poll does not wake just before the deadline and spin: 1.2 ms becomes 2.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      // A deadline already past gives 0, never a negative value, which poll would take as waiting
      // forever.
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, std::numeric_limits<int>::max()));
    }

    polled.clear();
    // The signalfd comes first, then the listeners, then the clients in clients_ order; the
    // indexes below depend on this layout.
    polled.push_back({signals_, POLLIN, 0});
    for (int fd : listeners_) polled.push_back({fd, POLLIN, 0});
    // A client whose answer waits for a device is not read meanwhile: its answers keep their
    // order, and what it sends waits in the socket.
    for (const auto& client : clients_)
      polled.push_back({client->fd, static_cast<short>(client->inbox.waiting() ? 0 : POLLIN), 0});
    // An interrupted poll is not an error; the loop goes on with the revents as they are.
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      log(std::string("poll: ") + std::strerror(errno));
      return kFailed;
    }
    now = Clock::now();

    // Only a whole signalfd_siginfo read ends the loop.
    if (polled[0].revents) {
      signalfd_siginfo signal{};
      if (::read(signals_, &signal, sizeof signal) == sizeof signal) {
        log(format("stopping on SIG%s", sigabbrev_np(static_cast<int>(signal.ssi_signo))));
        break;
      }
    }
    // Clients first: the ones accepted below were not polled. Those closed make room.
    const size_t polledClients = clients_.size();
    for (size_t i = 0; i < polledClients; ++i) {
      Client& client = *clients_[i];
      // Checked whether or not the socket is ready, because a device answer arrives without any
      // socket event.
      if (client.inbox.waiting()) resume(client, now);
      // resume may have just closed the client, so fd is checked before reading.
      if (client.fd >= 0 && polled[1 + listeners_.size() + i].revents) receive(client, now);
    }
    // Closed clients are erased before accepting, so their slots count against --max-clients no
    // longer.
    std::erase_if(clients_, [](const auto& client) { return client->fd < 0; });
    for (size_t i = 0; i < listeners_.size(); ++i)
      if (polled[1 + i].revents) accept(listeners_[i], now);
    // Measured from the last whole request, or from accept if none has come.
    for (const auto& client : clients_)
      if (client->fd >= 0 && now - client->lastRequest >= config_.idleTimeout)
        close(*client, "no request for " + seconds(config_.idleTimeout) + " s");
    std::erase_if(clients_, [](const auto& client) { return client->fd < 0; });
  }
  // Each remaining connection is logged and closed before run returns 0.
  for (const auto& client : clients_) close(*client, "the server stops");
  clients_.clear();
  return 0;
}

}  // namespace

// Every log line goes to stderr with the program name in front.
void log(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

// --- The request path ---

Units::Units(const Config& config)
    : config_(config), mapping_(modbus_mapping_new(kChannels, kChannels, kRegisterHalves, 0)) {
  // modbus_mapping_new returns null on failure, and that is reported as bad_alloc like the context
  // in Server.
  if (!mapping_) throw std::bad_alloc();
}

Units::~Units() { modbus_mapping_free(mapping_); }

// The card must be below the current count and, when --card was given, one of those listed.
bool Units::served(int32_t card) const {
  return card >= 0 && card < GetNumCards() &&
         (config_.cards.empty() || std::find(config_.cards.begin(), config_.cards.end(), card) != config_.cards.end());
}

// A card below the count whose query fails (a board that cannot be opened, a card that is
// gone) cannot be reached. Each change is logged once, not each request that meets it.
bool Units::reachable(int32_t card) {
  // unreachable_ remembers the last state of each card. A card failing three requests in a row
  // logs one line, and its first success after that logs "reached again".
  Card* found = findCard(card);
  const bool reached = found && found->usable();
  bool& wasUnreachable = unreachable_[card];
  if (!reached && !wasUnreachable)
    log(format("card %d cannot be reached: unit %d answers exception 0x04", card, card + 1));
  if (reached && wasUnreachable) log(format("card %d can be reached again", card));
  wasUnreachable = !reached;
  return reached;
}

// Read, change the named bits, write back: other writers' outputs stay as they are.
Delivery Units::setOutputs(int32_t card, uint32_t mask, uint32_t bits) {
  Card* found = findCard(card);
  if (!found) return {Delivery::State::kRefused, 0, "no card"};
  // Read, then write: with mask 0b110, bits 0b100 and word 0b011, the word written is 0b101.
  const uint32_t word = found->read(kOutputOffset);
  return found->send(kOutputOffset, (word & ~mask) | (bits & mask));
}

// Taken means no exception. No answer from the device gives 0x0B, the gateway target code. Any
// other state gives 0x04.
static uint8_t exceptionFor(const Delivery& delivery) {
  switch (delivery.state) {
    case Delivery::State::kTaken: return 0;
    case Delivery::State::kNoAnswer: return MODBUS_EXCEPTION_GATEWAY_TARGET;
    default: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
  }
}

// Checks the request in the order Modbus does (function, quantity, address, then the card)
// and carries it out. Returns the exception code, or 0 with the mapping filled for the answer.
uint8_t Units::serveRequest(int32_t card, std::span<const uint8_t> pdu, std::optional<Pending>& pending,
                            Clock::time_point now) {
  // The PDU starts at the function code, with the MBAP header already stripped.
  const uint8_t function = pdu[0];
  // A 16-bit field, big-endian as Modbus sends it, starting at byte `at`.
  auto field = [&](size_t at) { return static_cast<unsigned>(pdu[at] << 8 | pdu[at + 1]); };
  switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS: {
      const bool registers = function == MODBUS_FC_READ_HOLDING_REGISTERS;
      // A read is exactly function, address and quantity: 1 + 2 + 2 bytes.
      if (pdu.size() != 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      const unsigned address = field(1), count = field(3);
      // libmodbus's per-request limits apply: 125 registers or 2000 bits.
      if (count < 1 || count > (registers ? MODBUS_MAX_READ_REGISTERS : MODBUS_MAX_READ_BITS))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      // For example, address 15 with quantity 2 reaches 17 > 16 and gets 0x02.
      if (address + count > (registers ? kRegisterHalves : kChannels)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
      // The card is checked last, so a malformed request gets its own code even for a card that is
      // gone.
      if (!reachable(card)) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
      if (registers) {
        // Only the 32-bit registers under the range are read. Address 3 with quantity 2 gives k
        // from 1 to 2, so the registers at offsets 4 and 8 are read and fill halves 2 to 5, the
        // low half first.
        for (unsigned k = address / 2; k <= (address + count - 1) / 2; ++k) {
          const uint32_t word = RelInPortL(card, 4 * k);
          mapping_->tab_registers[2 * k] = static_cast<uint16_t>(word);
          mapping_->tab_registers[2 * k + 1] = static_cast<uint16_t>(word >> 16);
        }
      } else {
        const bool coils = function == MODBUS_FC_READ_COILS;
        const uint32_t word = RelInPortL(card, coils ? kOutputOffset : kInputOffset);
        uint8_t* bits = coils ? mapping_->tab_bits : mapping_->tab_input_bits;
        // All kChannels bits are filled; modbus_reply takes the range the request names.
        for (unsigned k = 0; k < kChannels; ++k) bits[k] = word >> k & 1;
      }
      return 0;
    }
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
      // With --read-only, every write gets 0x01 before any other check.
      if (config_.readOnly) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
      unsigned address = 0, count = 0;
      uint32_t bits = 0;
      if (function == MODBUS_FC_WRITE_SINGLE_COIL) {
        // Modbus allows only 0xFF00 (on) and 0x0000 (off) for one coil; any other value gets 0x03.
        if (pdu.size() != 5 || (field(3) != 0xFF00 && field(3) != 0)) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        address = field(1);
        count = 1;
        bits = field(3) ? 1 : 0;
        if (address >= kChannels) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
      } else {
        if (pdu.size() < 6) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        address = field(1);
        count = field(3);
        const unsigned bytes = pdu[5];
        // The byte count must match the quantity: 10 coils need 2 bytes, and then the PDU must be
        // 6 + 2 bytes long.
        if (count < 1 || count > MODBUS_MAX_WRITE_BITS || bytes != (count + 7) / 8 || pdu.size() != 6 + bytes)
          return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        if (address + count > kChannels) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        // The coils are packed least significant bit first: coil i is bit i % 8 of byte i / 8.
        for (unsigned i = 0; i < count; ++i) bits |= static_cast<uint32_t>(pdu[6 + i / 8] >> (i % 8) & 1) << i;
      }
      if (!reachable(card)) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
      // Quantity 3 at address 4 gives 0b111 << 4 = 0x70. address + count ≤ kChannels keeps the
      // shift inside the word.
      const uint32_t mask = ((1u << count) - 1) << address;
      const Delivery delivery = setOutputs(card, mask, bits << address);
      // The write is remembered with the time it started, so finish can end the wait after
      // kLongestDeviceWait.
      if (delivery.state == Delivery::State::kPending) pending = Pending{card, delivery.sequence, now};
      return exceptionFor(delivery);
    }
    default:
      return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  }
}

static bool isWrite(uint8_t function) {
  return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
}

Units::Answered Units::answer(modbus_t* ctx, std::span<const uint8_t> frame, Clock::time_point now) {
  const uint8_t function = frame[kHeader];
  // A set high bit marks an exception response, not a request. The returned fault closes the
  // connection.
  if (function & 0x80) return {format("function code 0x%02X is not a request", function), {}};
  // Unit 0 becomes card -1, which is never served and is answered 0x0B.
  const int32_t card = static_cast<int32_t>(frame[kHeader - 1]) - 1;
  // Units with no served card get 0x0B without the request being looked at.
  uint8_t exception = MODBUS_EXCEPTION_GATEWAY_TARGET;
  std::optional<Pending> pending;
  if (served(card)) {
    // Any request to the card, even one that fails, pushes the watchdog back.
    if (config_.watchdog) watches_[card].lastRequest = now;
    exception = serveRequest(card, frame.subspan(kHeader), pending, now);
    // No answer yet: the frame stays at the front of the inbox until finish sends one.
    if (pending) return {{}, pending};
    // Only a write that succeeds arms the watchdog, so a card that is only read is never set to
    // the safe word.
    if (config_.watchdog && isWrite(function) && exception == 0) watches_[card].armed = true;
  }
  return {reply(ctx, frame, exception), {}};
}

// nullopt means the device has still not answered. Otherwise the answer has been sent, and the
// string holds a send fault or is empty.
std::optional<std::string> Units::finish(modbus_t* ctx, std::span<const uint8_t> frame, const Pending& pending,
                                         Clock::time_point now) {
  Card* card = findCard(pending.card);
  Delivery delivery = card ? card->follow(pending.sequence, now) : Delivery{Delivery::State::kRefused, 0, {}};
  if (delivery.state == Delivery::State::kPending) {
    // Still pending before 2.5 s: wait and look again. After that, the request is answered 0x0B.
    if (now - pending.since < kLongestDeviceWait) return std::nullopt;
    delivery.state = Delivery::State::kNoAnswer;
  }
  const uint8_t exception = exceptionFor(delivery);
  // A write that succeeds after waiting arms the watchdog, just as a direct one does.
  if (config_.watchdog && exception == 0) watches_[pending.card].armed = true;
  return reply(ctx, frame, exception);
}

// Every request is checked before, so modbus_reply only builds the answer: none of its own
// exceptions (some of which wait and flush the socket) can come up.
std::string Units::reply(modbus_t* ctx, std::span<const uint8_t> frame, uint8_t exception) {
  // A nonzero code sends that exception; 0 sends the normal answer from mapping_.
  const int sent = exception ? modbus_reply_exception(ctx, frame.data(), exception)
                             : modbus_reply(ctx, frame.data(), static_cast<int>(frame.size()), mapping_);
  if (sent < 0) {
    // The socket is non-blocking, so EAGAIN means the send buffer is full because the client is
    // not reading. The connection is closed for it.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "it does not read its answers";
    return std::string("cannot send an answer: ") + modbus_strerror(errno);
  }
  return {};
}

// The outcome of sending the safe word: the follow-up ends here either way.
void Units::tripped(int32_t card, Watch& watch, const Delivery& delivery) {
  watch.tripping.reset();
  if (delivery.state == Delivery::State::kTaken) {
    log(format("watchdog: no request for card %d in %s s: outputs 0-11 set to 0x%03X", card,
               seconds(*config_.watchdog).c_str(), config_.safeWord));
    // After success the card is disarmed, so the safe word is sent once, until the next write arms
    // it again.
    watch.armed = false;
    watch.failureLogged = false;
    return;
  }
  // A failure is logged once. The watch stays armed, so the safe word is retried after each
  // further watchdog period.
  if (!watch.failureLogged)
    log(format("watchdog: card %d did not take the safe word 0x%03X (%s); trying again every %s s", card,
               config_.safeWord, delivery.why.c_str(), seconds(*config_.watchdog).c_str()));
  watch.failureLogged = true;
}

// Sends the safe word where it is due, follows those still pending, and returns when it must be
// called next, or nullopt when nothing is armed.
std::optional<Clock::time_point> Units::checkWatchdog(Clock::time_point now) {
  if (!config_.watchdog) return std::nullopt;
  std::optional<Clock::time_point> next;
  auto soonest = [&next](Clock::time_point due) {
    if (!next || due < *next) next = due;
  };
  for (auto& [card, watch] : watches_) {
    // Unarmed cards need no time and do not affect the result.
    if (!watch.armed) continue;
    if (watch.tripping) {
      Card* found = findCard(card);
      const Delivery delivery = found ? found->follow(*watch.tripping, now) : Delivery{Delivery::State::kRefused, 0, "no card"};
      // Waiting is measured from watch.lastRequest, which was set when the safe word went out
      // unless a request has come since.
      if (delivery.state == Delivery::State::kPending && now - watch.lastRequest < kLongestDeviceWait) {
        soonest(now + kPendingLook);
        continue;
      }
      tripped(card, watch, delivery.state == Delivery::State::kPending
                               ? Delivery{Delivery::State::kNoAnswer, 0, "no answer from the device"}
                               : delivery);
      // A card still armed after a failure restarts its period now, so the next try comes one full
      // period later.
      if (!watch.armed) continue;
      watch.lastRequest = now;
    }
    // The period has passed since the last request, or since the last attempt.
    if (now >= watch.lastRequest + *config_.watchdog) {
      watch.lastRequest = now;
      // Only outputs 0 to 11 change; other bits of the output register are kept.
      const Delivery delivery = setOutputs(card, kChannelMask, config_.safeWord);
      if (delivery.state == Delivery::State::kPending) {
        watch.tripping = delivery.sequence;
        soonest(now + kPendingLook);
        continue;
      }
      tripped(card, watch, delivery);
      if (!watch.armed) continue;
    }
    // An armed card that is not pending is next due one period after its last request.
    soonest(watch.lastRequest + *config_.watchdog);
  }
  return next;
}

// The bytes were received into room(), so only the count advances. While a frame waits for a
// device, new bytes are kept but not parsed.
std::string Inbox::received(size_t n, Units& units, modbus_t* ctx, Clock::time_point now) {
  have_ += n;
  return waiting_ ? std::string() : answerFrames(units, ctx, now);
}

std::string Inbox::resume(Units& units, modbus_t* ctx, Clock::time_point now) {
  if (!waiting_) return {};
  // The waiting frame is at the front; its whole length is the 6 header bytes before the length
  // field's count.
  const size_t length = 6 + (bytes_[4] << 8 | bytes_[5]);
  const std::optional<std::string> fault = units.finish(ctx, std::span(bytes_.data(), length), *waiting_, now);
  // The device has still not answered, and the frame stays in place.
  if (!fault) return {};
  waiting_.reset();
  // The answered frame is removed before parsing goes on with the frames behind it.
  std::memmove(bytes_.data(), bytes_.data() + length, have_ - length);
  have_ -= length;
  // With the answer sent, the frames that queued behind it are handled now; a send fault is
  // returned instead.
  return fault->empty() ? answerFrames(units, ctx, now) : *fault;
}

// Answers every whole frame in order. It stops on a fault, an incomplete frame, or a frame that
// must wait, then moves what is left to the front.
std::string Inbox::answerFrames(Units& units, modbus_t* ctx, Clock::time_point now) {
  size_t used = 0;
  std::string fault;
  // The header is checked as soon as its fields are in, so a bad one is met before the rest.
  while (fault.empty()) {
    const std::span<const uint8_t> rest(bytes_.data() + used, have_ - used);
    // The protocol id (bytes 2 and 3) must be 0, and it is checked as soon as those 4 bytes are
    // in.
    if (rest.size() >= 4 && (rest[2] | rest[3]) != 0) {
      fault = format("protocol id 0x%04X is not Modbus", rest[2] << 8 | rest[3]);
      break;
    }
    if (rest.size() < 6) break;
    const unsigned length = rest[4] << 8 | rest[5];
    // The length must cover at least the unit byte and a function code, which is 2.
    if (length < 2 || length > kMaxMbapLength) {
      fault = format("MBAP length %u is outside 2 to %u", length, kMaxMbapLength);
      break;
    }
    // The frame is not yet whole, so it stays for the next receive.
    if (rest.size() < 6 + length) break;
    requests_ = true;
    Units::Answered answered = units.answer(ctx, rest.first(6 + length), now);
    if (answered.pending) {
      // The frame stays at the front until it is answered.
      waiting_ = answered.pending;
      break;
    }
    fault = std::move(answered.fault);
    // The frame is consumed even when its answer failed. The loop then ends on the fault.
    used += 6 + length;
  }
  // Unused bytes, such as the start of the next frame, move to the front.
  std::memmove(bytes_.data(), bytes_.data() + used, have_ - used);
  have_ -= used;
  return fault;
}

// --- The command ---

Config parseArguments(int argc, char** argv) {
  Config config;
  // Long-only options get codes from 1000 up, clear of any single-character option.
  enum { kListen = 1000, kAllow, kReadOnly, kWatchdog, kSafeWord, kCard, kIdle, kMaxClients };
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
      {}};
  bool safeWordGiven = false;
  // getopt prints nothing, and the leading ':' in the optstring makes a missing value return ':'
  // so it can be thrown as a UsageError.
  opterr = 0;
  // 0 makes glibc's getopt start afresh, since an earlier scan of the command line may have moved
  // it.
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
        // The value must fit the 12 output bits, from 0 to 0xFFF.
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
      // argv[optind - 1] is the option that lacked its value.
      case ':': throw UsageError{"option '" + std::string(argv[optind - 1]) + "' needs a value"};
      default: throw UsageError{"bad option '" + std::string(argv[optind - 1]) + "' for serve"};
    }
  }
  // With --help, the remaining checks and the default address are skipped.
  if (config.help) return config;
  if (optind < argc) throw UsageError{"serve: too many arguments"};
  // A safe word alone would never be used, so it is a usage error.
  if (safeWordGiven && !config.watchdog) throw UsageError{"--safe-word needs --watchdog"};
  // With no --listen, only the loopback address on port 1502 is served.
  if (config.listen.empty()) config.listen.push_back(parseEndpoint("127.0.0.1:1502"));
  return config;
}

int main(int argc, char** argv) {
  Config config;
  try {
    config = parseArguments(argc, argv);
  } catch (const UsageError& error) {
    // kUsage ends with a newline, so the "Try" line follows it on a line of its own.
    std::fprintf(stderr, "%s: %s\n%sTry 'quennet serve --help' for more.\n", kProgram,
                 error.message.c_str(), kUsage);
    return kBadUsage;
  }
  if (config.help) {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  // The constructor creates the libmodbus context and mapping; run then serves until stopped and
  // returns the exit status.
  Server server(config);
  return server.run();
}

}  // namespace quennet::serve
