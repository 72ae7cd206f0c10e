// quennet serve's loop: one thread and one poll() over every socket; each client's bytes are
// gathered without blocking and only whole frames reach the request path, so a client that
// sends half a frame, or nothing, holds up no other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "Quennet.h"
#include "cli.h"
#include "serve.h"

namespace quennet::serve {
namespace {

using cli::format;
using cli::kFailed;

// The address of a socket as a user writes it: 127.0.0.1:1502, [::1]:1502. An IPv4 client of
// an IPv6 socket shows as IPv4.
std::string endpointText(const sockaddr_storage& address) {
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


struct Client {
  int fd;
  std::string peer;
  Clock::time_point lastRequest;
  Inbox inbox;
};

class Server {
 public:
  explicit Server(const Config& config) : config_(config), units_(config) {
    ctx_ = modbus_new_tcp(nullptr, MODBUS_TCP_DEFAULT_PORT);  // only sends answers; never connects
    if (!ctx_) throw std::bad_alloc();
  }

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

  const Config& config_;
  Units units_;
  modbus_t* ctx_;
  int signals_ = -1;
  std::vector<int> listeners_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// Opens every listening socket, or says why one cannot be opened.
std::string Server::listen() {
  for (const Endpoint& endpoint : config_.listen) {
    sockaddr_storage address = endpoint.address;
    const std::string wanted = endpointText(address);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "cannot listen on " + wanted + ": " + std::strerror(errno);
    listeners_.push_back(fd);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // [::]:PORT and 0.0.0.0:PORT are separate sockets, so both can be given.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), endpoint.length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
      return "cannot listen on " + wanted + ": " + std::strerror(errno);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string bound = endpointText(address);
    log("listening on " + bound);
    if (!isLoopback(address))
      log(bound + " is not a loopback address: every host that reaches it can read and switch "
                  "the outputs" + (config_.allow.empty() ? " (no --allow given)" : ""));
  }
  return {};
}

void Server::accept(int listener, Clock::time_point now) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log(std::string("cannot accept a connection: ") + std::strerror(errno));
      return;
    }
    const std::string name = endpointText(peer);
    const Prefix host = hostOf(peer);
    if (!config_.allow.empty() &&
        std::none_of(config_.allow.begin(), config_.allow.end(),
                     [&](const Prefix& network) { return contains(network, host); })) {
      log(name + " refused: not in --allow");
      ::close(fd);
      continue;
    }
    if (clients_.size() >= static_cast<size_t>(config_.maxClients)) {
      log(name + format(" refused: the limit of %d connections is reached", config_.maxClients));
      ::close(fd);
      continue;
    }
    const int on = 1;  // answers are small and go out one by one
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    clients_.push_back(std::make_unique<Client>(Client{fd, name, now, {}}));
    log(name + format(" connected (%zu open)", clients_.size()));
  }
}

void Server::receive(Client& client, Clock::time_point now) {
  const std::span<uint8_t> room = client.inbox.room();
  const ssize_t n = ::recv(client.fd, room.data(), room.size(), 0);
  if (n == 0) return close(client, "by the client");
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return close(client, std::strerror(errno));
  }
  modbus_set_socket(ctx_, client.fd);
  const std::string fault = client.inbox.received(static_cast<size_t>(n), units_, ctx_, now);
  if (client.inbox.takeRequests()) client.lastRequest = now;
  if (!fault.empty()) close(client, fault);
}

// Logs first, so the line is there by the time the client sees the end of the connection.
void Server::close(Client& client, const std::string& why) {
  const int fd = std::exchange(client.fd, -1);
  const auto open = std::count_if(clients_.begin(), clients_.end(),
                                  [](const auto& other) { return other->fd >= 0; });
  log(client.peer + " closed: " + why + format(" (%zd open)", static_cast<ssize_t>(open)));
  ::close(fd);
}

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
  modbus_set_socket(ctx_, client.fd);
  if (const std::string fault = client.inbox.resume(units_, ctx_, now); !fault.empty()) close(client, fault);
}

int Server::run() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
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
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, std::numeric_limits<int>::max()));
    }

    polled.clear();
    polled.push_back({signals_, POLLIN, 0});
    for (int fd : listeners_) polled.push_back({fd, POLLIN, 0});
    // A client whose answer waits for a device is not read meanwhile: its answers keep their
    // order, and what it sends waits in the socket.
    for (const auto& client : clients_)
      polled.push_back({client->fd, static_cast<short>(client->inbox.waiting() ? 0 : POLLIN), 0});
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      log(std::string("poll: ") + std::strerror(errno));
      return kFailed;
    }
    now = Clock::now();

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
      if (client.inbox.waiting()) resume(client, now);
      if (client.fd >= 0 && polled[1 + listeners_.size() + i].revents) receive(client, now);
    }
    std::erase_if(clients_, [](const auto& client) { return client->fd < 0; });
    for (size_t i = 0; i < listeners_.size(); ++i)
      if (polled[1 + i].revents) accept(listeners_[i], now);
    for (const auto& client : clients_)
      if (client->fd >= 0 && now - client->lastRequest >= config_.idleTimeout)
        close(*client, "no request for " + seconds(config_.idleTimeout) + " s");
    std::erase_if(clients_, [](const auto& client) { return client->fd < 0; });
  }
  for (const auto& client : clients_) close(*client, "the server stops");
  clients_.clear();
  return 0;
}

}  // namespace

void log(const std::string& text) { cli::say(text); }

std::string seconds(Clock::duration duration) {
  return format("%g", std::chrono::duration<double>(duration).count());
}

int runServer(const Config& config) {
  Server server(config);
  return server.run();
}

}  // namespace quennet::serve
