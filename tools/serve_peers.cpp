/*
 * Turns peer socket addresses into printable text and into host prefixes, tests whether a prefix
 * holds a host and whether an address is loopback, and finds the local user who owns the client
 * end of an accepted TCP connection. hostOf folds IPv4-mapped IPv6 addresses to IPv4, so contains
 * and isLoopback compare hosts of one family. PeerOwners opens one sock_diag netlink socket in its
 * constructor and reuses it for each owner() query. It numbers each query with sequence_ so that a
 * late reply to an earlier query is skipped. The uid that owner() returns is what checkUser takes,
 * to match the user against the configured groups.
 */
#include "serve_peers.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace quennet::serve {
namespace {

// A TCP state as ss shows it, for the log.
std::string stateText(unsigned state) {
  // Entries follow the Linux TCP state numbering, which starts at 1 with ESTABLISHED, so entry 0
  // is only a placeholder.
  static const char* const kNames[] = {"?", "ESTAB", "SYN-SENT", "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT",
                                       "UNCONN", "CLOSE-WAIT", "LAST-ACK", "LISTEN", "CLOSING"};
  // A state past the table prints as "?", so a state of 12 yields "in state ?, not established".
  const std::string name = state < std::size(kNames) ? kNames[state] : "?";
  // A listener gets its own wording because the kernel's lookup by address can return a listening
  // socket instead of a connection.
  if (state == TCP_LISTEN) return "a listener";
  return "in state " + name + ", not established";
}

}  // namespace

std::string endpointText(const sockaddr_storage& address) {
  // The "?" is what is printed if inet_ntop fails and leaves the buffer untouched.
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return cli::format("%s:%u", host, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
    return cli::format("%s:%u", host, ntohs(in6.sin6_port));
  }
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  // Brackets keep the colons of the IPv6 address apart from the colon before the port.
  return cli::format("[%s]:%u", host, ntohs(in6.sin6_port));
}

Prefix hostOf(const sockaddr_storage& address) {
  // bits is set to the full address length, so the result is a single-host prefix that can be
  // passed as the host argument of contains.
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

std::string hostText(const Prefix& host) {
  char text[INET6_ADDRSTRLEN] = "?";
  // Only the first 4 or 16 bytes are read, according to family, so bytes past the address length
  // do not matter.
  inet_ntop(host.family, host.bytes.data(), text, sizeof text);
  return text;
}

bool contains(const Prefix& network, const Prefix& host) {
  // Families must match, which is why peers go through hostOf first; an IPv4-mapped peer would
  // otherwise never fall inside an IPv4 network.
  if (network.family != host.family) return false;
  // With bits 0, whole and rest are both 0, so the memcmp over zero bytes matches and any host of
  // the same family is contained.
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

PeerOwners::PeerOwners() {
  // On failure the errno is kept in opened_ so fault() can report it later; netlink_ stays
  // negative and every owner() call returns that fault.
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink_ < 0) {
    opened_ = errno;
    return;
  }
  const timeval wait{0, 200'000};  // the kernel answers at once; never hang on it
  setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::string PeerOwners::fault() const {
  // An empty string means the netlink socket is open.
  return netlink_ < 0 ? std::string("cannot open a sock_diag netlink socket: ") + std::strerror(opened_) : "";
}

// Builds an inet_diag request for the socket whose source is the peer and whose destination is our
// local end, sends it, and reads the reply. A uid is returned only if the socket found repeats
// that exact tuple, is ESTABLISHED, has an inode and is not our own accepted socket.
Attribution PeerOwners::owner(int fd, const sockaddr_storage& peer) {
  if (netlink_ < 0) return {std::nullopt, fault()};
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // The accepted socket's inode is kept so a reply that names this same socket can be recognised
  // as a connection to itself.
  struct stat accepted{};
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || fstat(fd, &accepted) != 0)
    return {std::nullopt, std::string("cannot look at the connection: ") + std::strerror(errno)};
  // Both ends go into one inet_diag_sockid of a single family, so mixed families cannot be asked
  // about.
  if (local.ss_family != peer.ss_family) return {std::nullopt, "its addresses are of two families"};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  // Each query gets a new number, checked against the reply below, so a reply that arrives after a
  // timeout is not taken for the current one.
  ask.header.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = static_cast<uint8_t>(peer.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_ESTABLISHED;
  inet_diag_sockid& id = ask.request.id;
  // With no cookie, the kernel finds the socket by the address and port tuple alone.
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer.ss_family == AF_INET) {
    // Source and destination are seen from the client's socket: its source is the peer and its
    // destination is our local address.
    const auto &from = reinterpret_cast<const sockaddr_in&>(peer), &to = reinterpret_cast<const sockaddr_in&>(local);
    id.idiag_sport = from.sin_port;
    id.idiag_dport = to.sin_port;
    std::memcpy(id.idiag_src, &from.sin_addr, 4);
    std::memcpy(id.idiag_dst, &to.sin_addr, 4);
  } else {
    const auto &from = reinterpret_cast<const sockaddr_in6&>(peer), &to = reinterpret_cast<const sockaddr_in6&>(local);
    id.idiag_sport = from.sin6_port;
    id.idiag_dport = to.sin6_port;
    id.idiag_if = from.sin6_scope_id;  // a link-local peer's socket is bound to its link
    std::memcpy(id.idiag_src, &from.sin6_addr, 16);
    std::memcpy(id.idiag_dst, &to.sin6_addr, 16);
  }
  // An nl_pid of 0 addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return {std::nullopt, std::string("cannot ask the kernel: ") + std::strerror(errno)};
  for (;;) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(netlink_, answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    // When the 200 ms timeout runs out, recv fails and errno's text is reported; a short positive
    // read is reported as EPROTO.
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
      return {std::nullopt, std::string("no answer from the kernel: ") + std::strerror(n < 0 ? errno : EPROTO)};
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) return {std::nullopt, "a garbled answer from the kernel"};
    if (header->nlmsg_seq != sequence_) continue;  // the late answer to an earlier question
    // Any reply that is not a socket record, such as a netlink error message, is reported as no
    // matching socket.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return {std::nullopt, "no socket of this host and network namespace has that connection"};
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    const inet_diag_sockid& is = found->id;
    const size_t bytes = peer.ss_family == AF_INET ? 4 : 16;
    // The tuple is compared again because the kernel may return a different socket, such as a
    // listener, than the one asked for.
    if (found->idiag_family != peer.ss_family || is.idiag_sport != id.idiag_sport || is.idiag_dport != id.idiag_dport ||
        std::memcmp(is.idiag_src, id.idiag_src, bytes) != 0 || std::memcmp(is.idiag_dst, id.idiag_dst, bytes) != 0)
      return {std::nullopt, "the socket the kernel found is not the connection's other end"};
    if (found->idiag_state != TCP_ESTABLISHED) return {std::nullopt, "its socket is " + stateText(found->idiag_state)};
    if (found->idiag_inode == 0) return {std::nullopt, "its socket is closing: no process holds it"};
    // An inode equal to our accepted socket's means the socket found is our own end.
    if (found->idiag_inode == accepted.st_ino) return {std::nullopt, "it is connected to itself"};
    return {static_cast<uid_t>(found->idiag_uid), {}};
  }
}

UserCheck checkUser(uid_t uid, const std::vector<std::pair<gid_t, std::string>>& groups) {
  UserCheck check;
  // The buffer holds the passwd strings; if an entry does not fit, getpwuid_r fails and the user
  // is treated as unknown.
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    // An unknown user gets an empty name and is admitted only if it is root.
    check.admitted = uid == 0;
    return check;
  }
  check.name = found->pw_name;
  // Root is admitted whatever the groups; with no groups configured, no one else is.
  if (uid == 0 || groups.empty()) {
    check.admitted = uid == 0;
    return check;
  }
  int count = 64;
  std::vector<gid_t> memberOf(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and sets count to the size it needs, so
  // the loop grows the array and asks again.
  while (getgrouplist(found->pw_name, found->pw_gid, memberOf.data(), &count) < 0)
    memberOf.resize(static_cast<size_t>(count));
  // The array is trimmed to the real count so no stale entries are searched.
  memberOf.resize(static_cast<size_t>(count));
  // Only the gid half of each pair is compared. memberOf includes pw_gid, because it was passed to
  // getgrouplist, so the primary group counts.
  check.admitted = std::any_of(groups.begin(), groups.end(), [&](const auto& group) {
    return std::find(memberOf.begin(), memberOf.end(), group.first) != memberOf.end();
  });
  return check;
}

}  // namespace quennet::serve
