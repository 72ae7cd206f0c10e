// quennet serve: who is on the other end of a connection. Its address as a user writes it,
// whether an --allow network holds it, and for a peer on this machine the user who owns its
// socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve.h"

namespace quennet::serve {

// The address of a socket as a user writes it: 127.0.0.1:1502, [::1]:1502. An IPv4 client of
// an IPv6 socket shows as IPv4.
std::string endpointText(const sockaddr_storage& address);

// The address bytes and family of a peer, an IPv4-mapped IPv6 address taken as IPv4.
Prefix hostOf(const sockaddr_storage& address);

// An address as a user writes it: 127.0.0.2, ::1.
std::string hostText(const Prefix& host);

bool contains(const Prefix& network, const Prefix& host);

bool isLoopback(const sockaddr_storage& address);

// Who owns the other end of an accepted TCP connection, as the kernel's sock_diag netlink
// interface shows it (as ss -e does), asked in serve's own network namespace.
//
// A connection is attributed only to the socket at its other end: the one whose source is
// the peer's address and port and whose destination is exactly ours, in state ESTABLISHED
// and held open by a process (it has an inode). The lookup is made after accept(), while the
// accepted socket holds our end: no other socket in this namespace can have that pair of
// addresses and ports, so the socket found is this connection's client or there is none.
// A client that closed before the lookup has a closing or orphaned socket (no inode, and
// uid 0 in TIME_WAIT), a client on another machine or in another namespace has no socket
// here, and the kernel's lookup by address can fall back to a listener: none of these is
// a match, and each is refused, whatever order the close and the accept came in.
struct Attribution {
  std::optional<uid_t> uid;
  std::string why;  // when there is no uid: why the connection cannot be attributed
};

class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // Why no peer can be looked up; empty when they can.
  std::string fault() const;

  Attribution owner(int fd, const sockaddr_storage& peer);

 private:
  int netlink_ = -1;
  int opened_ = 0;
  uint32_t sequence_ = 0;
};

// The name of a user, and whether it is root or a member of one of the groups (its primary
// group counts); an empty name for a user the system does not know.
struct UserCheck {
  std::string name;
  bool admitted = false;
};

UserCheck checkUser(uid_t uid, const std::vector<std::pair<gid_t, std::string>>& groups);

}  // namespace quennet::serve
