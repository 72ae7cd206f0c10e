// quennet serve's loop: one thread and one epoll set over every socket; each client's bytes
// are gathered without blocking and only whole frames reach the request path, so a client that
// sends half a frame, or nothing, holds up no other. What a pass costs follows what is ready,
// not how many are connected: the set is kept by the kernel, clients are kept in the order of
// their last request (so the next idle timeout is the first of them), and only the clients
// whose answer waits for a device are looked at on every pass.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_set>

#include "Quennet.h"
#include "cli.h"
#include "serve.h"
#include "serve_peers.h"
#include "tools_api.h"

namespace quennet::serve {
namespace {

using namespace std::chrono_literals;
using cli::format;
using cli::kFailed;

// Connections taken from one listener before the clients get their turn again: a flood of
// connects must not starve the clients already served.
constexpr int kAcceptsPerPass = 8;
// Descriptors kept free beyond the clients: the log, the bank, a netlink socket, a reserve.
constexpr long kSpareDescriptors = 8;
constexpr auto kRefusalsLogged = 1s;  // at most one line per kind of refusal in this time
constexpr auto kListenPause = 1s;     // when accepting fails for want of resources
constexpr auto kGoneLook = 1s;
constexpr auto kGoneHint = 60s;
constexpr int kEventsPerPass = 256;  // more ready descriptors wait for the next pass

// What an event of the epoll set is about, beside the clients (which are named by address).
enum Watched : uint64_t { kSignals, kTakeUpWake, kFirstListener };

// Refusals of one kind are logged at most once a second: the first at once, the rest as a
// count, so that a client retrying in a loop cannot fill the log or spin the server on it.
class Refusals {
 public:
  // line is what is logged for the first refusal of a kind, why names the kind.
  void add(const std::string& why, const std::string& line, Clock::time_point now) {
    Kind& kind = kinds_[why];
    if (kind.logged && now - *kind.logged < kRefusalsLogged) {
      ++kind.unlogged;
      return;
    }
    if (kind.unlogged) log(countLine(kind, why));
    log(line);
    kind = {now, 0};
  }
  void refuse(const std::string& peer, const std::string& why, Clock::time_point now) {
    add(why, peer + " refused: " + why, now);
  }

  // Logs every count not logged yet, as the server stops.
  void flushAll() {
    for (auto& [why, kind] : kinds_)
      if (kind.unlogged) log(countLine(kind, why));
    kinds_.clear();
  }

  // Logs the counts that are due; when to look again.
  std::optional<Clock::time_point> flush(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto kind = kinds_.begin(); kind != kinds_.end();) {
      const Clock::time_point due = *kind->second.logged + kRefusalsLogged;
      if (now < due) {
        if (kind->second.unlogged && (!next || due < *next)) next = due;
        ++kind;
      } else if (kind->second.unlogged) {
        log(countLine(kind->second, kind->first));
        kind->second = {now, 0};
        ++kind;
      } else {
        kind = kinds_.erase(kind);
      }
    }
    return next;
  }

 private:
  struct Kind {
    std::optional<Clock::time_point> logged;
    uint64_t unlogged = 0;
  };
  static std::string countLine(const Kind& kind, const std::string& why) {
    return plural(static_cast<long long>(kind.unlogged), "more connection") + " refused: " + why;
  }
  std::map<std::string, Kind> kinds_;
};

int openDescriptors() {
  std::error_code error;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count - 1;  // the directory's own
}

// The slow half of a reload, off the loop: the first contact with each device, which takes
// up to a few seconds (a silent device, a name server that never answers). The loop goes on
// serving meanwhile, and serves each card as soon as it is taken up.
struct TakeUp {
  TakeUp() : wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TakeUp() {
    if (wake >= 0) ::close(wake);
  }
  TakeUp(const TakeUp&) = delete;
  TakeUp& operator=(const TakeUp&) = delete;

  bool ready(int32_t card) {
    std::lock_guard lock(mutex);
    return done || taken.count(card);
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return done;
  }

  const int wake;  // readable once every card is taken up
  std::mutex mutex;
  std::set<int32_t> taken;
  bool done = false;
  int32_t count = 0;              // with done: the cards there are
  std::vector<int32_t> missing;   // with done: served numbers with no card
};

// Threads that take up cards or let go of old ones; each says when it is done.
class Background {
 public:
  ~Background() {
    // A thread still waiting for an old device holds nothing the exit needs.
    for (auto& job : jobs_) {
      if (job.done->load()) job.thread.join();
      else job.thread.detach();
    }
  }
  template <typename Work>
  void start(Work work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back({std::thread([work = std::move(work), done]() mutable {
                       work();
                       done->store(true);
                     }),
                     done});
  }
  void reap() {
    std::erase_if(jobs_, [](Job& job) {
      if (!job.done->load()) return false;
      job.thread.join();
      return true;
    });
  }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Job> jobs_;
};

// Whom a connection counts against: a peer the kernel attributes to a user of this machine
// by that user, any other by its address.
std::string countedAs(const std::optional<uid_t>& uid, const Prefix& host) {
  return uid ? format("uid %u", *uid) : "address " + hostText(host);
}

struct Client {
  int fd;
  std::string peer;
  Prefix host;
  std::optional<uid_t> uid;  // the user of a peer on this host
  std::string holder;        // whom it counts against: "user NAME", or its address
  std::string count;         // the same, as counted: by uid or by address
  uint64_t serial;           // the order of accepting
  Clock::time_point lastRequest;
  Inbox inbox;
  bool reading = true;  // in the epoll set for input; not while its answer waits for a device
  std::list<Client>::iterator at{};  // its place among the open clients, or the closed ones
};

class Server {
 public:
  explicit Server(const Config& config) : config_(config), units_(config) {
    ctx_ = modbus_new_tcp(nullptr, MODBUS_TCP_DEFAULT_PORT);  // only sends answers; never connects
    if (!ctx_) throw std::bad_alloc();
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  ~Server() {
    for (const Client& client : clients_) ::close(client.fd);
    for (int fd : listeners_) ::close(fd);
    if (signals_ >= 0) ::close(signals_);
    if (events_ >= 0) ::close(events_);
    if (reserve_ >= 0) ::close(reserve_);
    modbus_set_socket(ctx_, -1);
    modbus_free(ctx_);
  }

  int run();

 private:
  std::string listen();
  std::vector<int32_t> servedCards() const;
  int32_t takeUpCards();
  void reload(Clock::time_point now);
  void takenUp(Clock::time_point now);
  void measureDescriptors();
  void lookForGoneCards(Clock::time_point now);
  void accept(int listener, Clock::time_point now);
  bool acceptFailed(int listener, Clock::time_point now);
  struct Admission {
    std::optional<uid_t> uid;
    std::string user;   // its name, when uid is known
    std::string count;  // as Client::count
    Client* evict = nullptr;
  };
  std::string refusal(int fd, const sockaddr_storage& peer, Admission& admission);
  void receive(Client& client, Clock::time_point now);
  void close(Client& client, const std::string& why);
  void resume(Client& client, Clock::time_point now);
  void readOrNot(Client& client);
  bool watch(int fd, uint32_t events, uint64_t what, int operation = EPOLL_CTL_ADD);
  void listenOrNot(Clock::time_point now);
  void closeIdle(Clock::time_point now);
  std::optional<Clock::time_point> nextDeadline(Clock::time_point now);

  const Config& config_;
  Units units_;
  modbus_t* ctx_;
  mutable PeerOwners owners_;  // whose the local peers are
  int signals_ = -1;
  int events_ = -1;   // the epoll set
  int reserve_ = -1;  // given up to refuse a connection when no descriptor is left
  std::vector<int> listeners_;
  bool listening_ = true;         // the listeners are in the set for input
  std::list<Client> clients_;     // open, least recent request first
  std::list<Client> closed_;      // until the pass that closed them ends: its events name them
  std::unordered_set<Client*> waiting_;  // whose answer waits for a device
  std::map<std::string, int> held_;      // open connections per Client::count
  uint64_t accepted_ = 0;
  Refusals refusals_;
  std::shared_ptr<TakeUp> takeUp_;  // while a reload takes up the cards
  bool takeUpWatched_ = false;      // its wake is in the epoll set
  bool reloadAgain_ = false;        // SIGHUP came meanwhile
  Background background_;
  int roomForClients_ = 0;               // what the limit of open files leaves, at most --max-clients
  bool measured_ = false;
  Clock::time_point listenAgain_{};      // accepting paused until then
  Clock::time_point nextGoneLook_{};
  std::optional<Clock::time_point> goneSince_;  // every served card gone since
  bool goneHinted_ = false;
};

// Opens every listening socket, or says why one cannot be opened.
std::string Server::listen() {
  for (const Endpoint& endpoint : config_.listen) {
    sockaddr_storage address = endpoint.address;
    const std::string wanted = endpoint.text.empty() ? endpointText(address) : endpoint.text;
    auto failed = [&] {
      std::string fault = "cannot listen on " + wanted + ": " + std::strerror(errno);
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      if (errno == EADDRINUSE) fault += "; another server on that port? use --listen 127.0.0.1:PORT with another port";
      else if (address.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
        fault += "; that is an IPv4 address written as IPv6: use --listen " + endpointText(address);
      return fault;
    };
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed();
    listeners_.push_back(fd);
    if (!watch(fd, EPOLLIN, kFirstListener + listeners_.size() - 1)) return failed();
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // [::]:PORT and 0.0.0.0:PORT are separate sockets, so both can be given.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), endpoint.length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
      return failed();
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

std::vector<int32_t> Server::servedCards() const {
  if (!config_.cards.empty()) return config_.cards;
  std::vector<int32_t> every(static_cast<size_t>(std::max(GetNumCards(), 0)));
  for (size_t card = 0; card < every.size(); ++card) every[card] = static_cast<int32_t>(card);
  return every;
}

// Binds every served card and lets the remote devices answer first (all at once, about a
// second at most), so that no request meets that wait later. Returns the number of cards.
int32_t Server::takeUpCards() {
  const int32_t count = GetNumCards();
  for (int32_t card : servedCards()) {
    if (Card* found = findCard(card)) found->usable();
    else log(format("there is no card %d now: unit %d answers exception 0x0B", card, card + 1));
  }
  return count;
}

// The library's cards are fixed for the life of the process, so a replaced bank, a new board
// table or new remote devices are taken up only when asked. Nothing slow happens here: a
// write still on its way to an old device is answered 0x0B, as one the device did not answer;
// the cards are renewed, and a thread contacts the new devices while another lets go of the
// old links (each waits for its request in flight). Meanwhile the simulated cards and boards
// are served as usual, and a device not contacted yet answers 0x0B.
void Server::reload(Clock::time_point now) {
  if (takeUp_) {
    reloadAgain_ = true;
    log("SIGHUP: the cards are being taken up; they are taken up again once that is done");
    return;
  }
  for (Client* client : std::vector(waiting_.begin(), waiting_.end()))
    if (client->fd >= 0) resume(*client, now);
  units_.forgetCards();
  RetiredCards retired = renewCards();
  background_.start([retired = std::move(retired)]() mutable { retired.clear(); });
  auto takeUp = std::make_shared<TakeUp>();
  background_.start([takeUp, only = config_.cards] {
    const int32_t count = GetNumCards();
    std::vector<int32_t> cards = only;
    if (cards.empty())
      for (int32_t card = 0; card < count; ++card) cards.push_back(card);
    std::vector<int32_t> missing;
    for (int32_t card : cards) {
      if (Card* found = findCard(card)) found->usable();  // waits for the device's first answer
      else missing.push_back(card);
      std::lock_guard lock(takeUp->mutex);
      takeUp->taken.insert(card);
    }
    {
      std::lock_guard lock(takeUp->mutex);
      takeUp->count = count;
      takeUp->missing = std::move(missing);
      takeUp->done = true;
    }
    const uint64_t one = 1;
    (void)!::write(takeUp->wake, &one, sizeof one);
  });
  takeUp_ = takeUp;
  takeUpWatched_ = watch(takeUp->wake, EPOLLIN, kTakeUpWake);  // else its end is looked for often
  units_.takingUp([takeUp](int32_t card) { return takeUp->ready(card); });
}

// The reload's thread has contacted every device.
void Server::takenUp(Clock::time_point now) {
  const std::shared_ptr<TakeUp> takeUp = std::exchange(takeUp_, nullptr);
  // The thread may hold the descriptor open a little longer: it must leave the set now.
  epoll_ctl(events_, EPOLL_CTL_DEL, takeUp->wake, nullptr);
  units_.takenUp();
  for (int32_t card : takeUp->missing)
    log(format("there is no card %d now: unit %d answers exception 0x0B", card, card + 1));
  log(format("SIGHUP: took up the cards afresh: %d now", takeUp->count));
  measureDescriptors();
  goneSince_.reset();
  goneHinted_ = false;
  background_.reap();
  if (std::exchange(reloadAgain_, false)) reload(now);
}

// How many clients the limit of open files leaves room for, beside what the process holds
// (remote cards hold a socket each, and one that is down will open one again).
void Server::measureDescriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  long held = openDescriptors() - static_cast<long>(clients_.size());
  for (int32_t card : servedCards())
    if (Card* found = findCard(card); found && comesBack(*found) && !found->usable()) ++held;
  const long most = limit.rlim_cur == RLIM_INFINITY ? config_.maxClients
                                                    : static_cast<long>(limit.rlim_cur) - held - kSpareDescriptors;
  const int room = static_cast<int>(std::clamp<long>(most, 0, config_.maxClients));
  if (room < config_.maxClients && (!measured_ || room != roomForClients_))
    log(format("the limit of %llu open files leaves room for %s, not %d (--max-clients): raise it with "
               "LimitNOFILE= in the unit, or ulimit -n", static_cast<unsigned long long>(limit.rlim_cur),
               plural(room, "connection").c_str(), config_.maxClients));
  roomForClients_ = room;
  measured_ = true;
}

// A card of the kind that comes back by itself (a device on the network) is not gone.
void Server::lookForGoneCards(Clock::time_point now) {
  if (now < nextGoneLook_) return;
  nextGoneLook_ = now + kGoneLook;
  bool present = false, gone = false;
  for (int32_t card : servedCards()) {
    Card* found = findCard(card);
    (found && (found->usable() || comesBack(*found)) ? present : gone) = true;
  }
  if (present || !gone) {
    goneSince_.reset();
    goneHinted_ = false;
    return;
  }
  if (!goneSince_) goneSince_ = now;
  if (!goneHinted_ && now - *goneSince_ >= kGoneHint) {
    log("every served card has been gone for a minute: systemctl reload quennet-serve (or SIGHUP) "
        "takes up the cards now present");
    goneHinted_ = true;
  }
}

// Why a connection is not served, or empty. Fills in who the peer is (its user when the
// kernel attributes it to a socket of this host) and, when every place is taken, the client
// to close to make room for it.
std::string Server::refusal(int fd, const sockaddr_storage& peer, Admission& admission) {
  const Prefix host = hostOf(peer);
  if (!config_.allow.empty() &&
      std::none_of(config_.allow.begin(), config_.allow.end(),
                   [&](const Prefix& network) { return contains(network, host); }))
    return "not in --allow";
  const Attribution attribution = owners_.owner(fd, peer);
  admission.uid = attribution.uid;
  if (!attribution.uid && !config_.allowGroups.empty())
    return "it cannot be attributed to a user of this machine, as --allow-group needs (" + attribution.why + ")";
  if (admission.uid) {
    const UserCheck check = checkUser(*admission.uid, config_.allowGroups);
    admission.user = check.name.empty() ? format("uid %u", *admission.uid) : check.name;
    if (!config_.allowGroups.empty() && !check.admitted) {
      std::string groups;
      for (const auto& group : config_.allowGroups) groups += (groups.empty() ? "" : ", ") + group.second;
      return "user " + admission.user + " is neither root nor in --allow-group " + groups;
    }
  }
  // Local peers are counted per user, since every program here shares the loopback
  // addresses; others per address.
  admission.count = countedAs(admission.uid, host);
  const auto own = held_.find(admission.count);
  const int mine = own == held_.end() ? 0 : own->second;
  const int open = static_cast<int>(clients_.size());
  if (mine >= config_.maxPerClient)
    return admission.uid ? format("user %s has the limit of %d connections (--max-per-client)", admission.user.c_str(),
                                  config_.maxPerClient)
                         : format("the limit of %d connections from one address is reached (--max-per-client)",
                                  config_.maxPerClient);
  const int most = std::min(config_.maxClients, roomForClients_);
  if (open < most) return {};
  // Every place is taken: the newest connection of whoever holds the most makes room for
  // a holder with fewer, so that no user or address at its limit keeps out one below it.
  const auto top = std::max_element(held_.begin(), held_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
  if (top != held_.end() && mine + 1 < top->second) {
    for (Client& client : clients_)
      if (client.count == top->first && (!admission.evict || client.serial > admission.evict->serial))
        admission.evict = &client;
    if (admission.evict) return {};
  }
  if (most < config_.maxClients)
    return format("the limit of open files leaves room for %s", plural(most, "connection").c_str());
  return format("the limit of %s is reached", plural(config_.maxClients, "connection").c_str());
}

void Server::accept(int listener, Clock::time_point now) {
  for (int taken = 0; taken < kAcceptsPerPass; ++taken) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || !acceptFailed(listener, now)) return;
      continue;
    }
    const std::string name = endpointText(peer);
    Admission admission;
    if (const std::string why = refusal(fd, peer, admission); !why.empty()) {
      refusals_.refuse(name, why, now);
      ::close(fd);
      continue;
    }
    const std::string holder = admission.uid ? "user " + admission.user : hostText(hostOf(peer));
    Client& client = clients_.emplace_back(
        Client{fd, name, hostOf(peer), admission.uid, holder, admission.count, ++accepted_, now, {}});
    client.at = std::prev(clients_.end());
    if (!watch(fd, EPOLLIN, reinterpret_cast<uintptr_t>(&client))) {
      refusals_.refuse(name, std::string("it cannot be watched: ") + std::strerror(errno), now);
      clients_.pop_back();
      ::close(fd);
      continue;
    }
    ++held_[client.count];
    if (admission.evict)
      close(*admission.evict, "to make room for " + (admission.uid ? "user " + admission.user : name) + ", as " +
                                  admission.evict->holder + " holds the most connections");
    const int on = 1;  // answers are small and go out one by one
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    log(name + " connected (" + (admission.user.empty() ? "" : "user " + admission.user + ", ") +
        format("%zu open)", clients_.size()));
  }
}

// A failed accept leaves the connection waiting, so poll() would report it again at once.
// Out of descriptors, the reserve one is given up to take the connection and close it, so
// the client learns at once; otherwise accepting pauses. Returns whether to go on.
bool Server::acceptFailed(int listener, Clock::time_point now) {
  const int error = errno;
  if (error == EMFILE && reserve_ >= 0) {
    ::close(reserve_);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      refusals_.refuse(endpointText(peer), std::string("no descriptor is left to serve it: ") + std::strerror(error), now);
      return true;
    }
  }
  const std::string why = std::string("cannot accept connections: ") + std::strerror(error);
  refusals_.add(why, why + format("; trying again in %s s", seconds(kListenPause).c_str()), now);
  listenAgain_ = now + kListenPause;
  listenOrNot(now);
  return false;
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
  if (client.inbox.takeRequests()) {
    client.lastRequest = now;
    clients_.splice(clients_.end(), clients_, client.at);  // the order of last requests holds
  }
  if (!fault.empty()) return close(client, fault);
  readOrNot(client);
}

// Logs first, so the line is there by the time the client sees the end of the connection.
// The client is kept until the pass ends, as events of this pass may still name it. It
// leaves the epoll set before the descriptor is closed: a copy of the socket held elsewhere
// for a moment (a fork) would otherwise keep it there, naming a client that is gone.
void Server::close(Client& client, const std::string& why) {
  const int fd = std::exchange(client.fd, -1);
  epoll_ctl(events_, EPOLL_CTL_DEL, fd, nullptr);
  closed_.splice(closed_.end(), clients_, client.at);
  waiting_.erase(&client);
  if (const auto held = held_.find(client.count); held != held_.end() && --held->second <= 0) held_.erase(held);
  log(client.peer + " closed: " + why + format(" (%zu open)", clients_.size()));
  ::close(fd);
}

// A client whose answer waits for a device is not read meanwhile: its answers keep their
// order, and what it sends waits in the socket.
void Server::readOrNot(Client& client) {
  const bool waiting = client.inbox.waiting();
  if (client.reading != waiting) return;
  if (waiting) waiting_.insert(&client);
  else waiting_.erase(&client);
  client.reading = !waiting;
  if (!watch(client.fd, waiting ? 0u : uint32_t{EPOLLIN}, reinterpret_cast<uintptr_t>(&client), EPOLL_CTL_MOD))
    close(client, std::string("it cannot be watched: ") + std::strerror(errno));
}

bool Server::watch(int fd, uint32_t events, uint64_t what, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = what;
  return epoll_ctl(events_, operation, fd, &event) == 0;
}

// Accepting pauses for a while when it fails for want of resources.
void Server::listenOrNot(Clock::time_point now) {
  const bool listen = now >= listenAgain_;
  if (listen == listening_) return;
  listening_ = listen;
  for (size_t i = 0; i < listeners_.size(); ++i)
    watch(listeners_[i], listen ? uint32_t{EPOLLIN} : 0u, kFirstListener + i, EPOLL_CTL_MOD);
}

// The clients are in the order of their last requests, so the idle ones are the first.
void Server::closeIdle(Clock::time_point now) {
  while (!clients_.empty() && now - clients_.front().lastRequest >= config_.idleTimeout)
    close(clients_.front(), "no request for " + seconds(config_.idleTimeout) + " s");
}

std::optional<Clock::time_point> Server::nextDeadline(Clock::time_point now) {
  std::optional<Clock::time_point> next = units_.checkWatchdog(now);
  auto soonest = [&next](Clock::time_point due) {
    if (!next || due < *next) next = due;
  };
  if (!waiting_.empty() || (takeUp_ && !takeUpWatched_)) soonest(now + kPendingLook);
  if (!clients_.empty()) soonest(clients_.front().lastRequest + config_.idleTimeout);
  if (const auto due = refusals_.flush(now)) soonest(*due);
  if (now < listenAgain_) soonest(listenAgain_);
  soonest(nextGoneLook_);
  return next;
}

// Answers what waited for a device, and the requests that came behind it.
void Server::resume(Client& client, Clock::time_point now) {
  modbus_set_socket(ctx_, client.fd);
  if (const std::string fault = client.inbox.resume(units_, ctx_, now); !fault.empty()) return close(client, fault);
  readOrNot(client);
}

int Server::run() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, signal);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);  // this thread's: the process has threads
  signals_ = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) {
    log(std::string("cannot watch for signals: ") + std::strerror(errno));
    return kFailed;
  }
  events_ = epoll_create1(EPOLL_CLOEXEC);
  if (events_ < 0 || !watch(signals_, EPOLLIN, kSignals)) {
    log(std::string("cannot watch for events: ") + std::strerror(errno));
    return kFailed;
  }
  if (const std::string fault = listen(); !fault.empty()) {
    log(fault);
    return kFailed;
  }
  if (const std::string fault = owners_.fault(); !fault.empty())
    log(fault + (config_.allowGroups.empty() ? ": connections from this machine are counted per address, not per user"
                                             : ": every connection is refused, as --allow-group cannot tell its user"));
  const int32_t count = takeUpCards();
  std::string serving = "serving ";
  if (config_.cards.empty()) {
    serving += format("every card (%d now)", count);
  } else {
    serving += config_.cards.size() == 1 ? "card" : "cards";
    for (int32_t card : config_.cards) serving += format(" %d", card);
  }
  serving += " as unit = card number + 1";
  if (config_.readOnly) serving += ", read only";
  if (config_.watchdog)
    serving += ", watchdog " + seconds(*config_.watchdog) + format(" s to 0x%03X", config_.safeWord);
  log(serving);
  measureDescriptors();

  std::vector<epoll_event> ready(kEventsPerPass);
  for (;;) {
    closed_.clear();  // no event names them any more
    Clock::time_point now = Clock::now();
    if (!takeUp_) lookForGoneCards(now);
    listenOrNot(now);
    const auto deadline = nextDeadline(now);
    int timeout = -1;
    if (deadline) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, std::numeric_limits<int>::max()));
    }

    const int events = ::epoll_wait(events_, ready.data(), kEventsPerPass, timeout);
    if (events < 0 && errno != EINTR) {
      log(std::string("epoll_wait: ") + std::strerror(errno));
      return kFailed;
    }
    const std::span<const epoll_event> happened(ready.data(), static_cast<size_t>(std::max(events, 0)));
    now = Clock::now();

    auto saw = [&](uint64_t what) {
      return std::any_of(happened.begin(), happened.end(), [what](const epoll_event& e) { return e.data.u64 == what; });
    };
    if (takeUp_ && (saw(kTakeUpWake) || (!takeUpWatched_ && takeUp_->finished()))) {
      uint64_t signalled = 0;
      (void)!::read(takeUp_->wake, &signalled, sizeof signalled);
      takenUp(now);
      continue;
    }
    if (saw(kSignals)) {
      signalfd_siginfo signal{};
      if (::read(signals_, &signal, sizeof signal) == sizeof signal) {
        if (signal.ssi_signo == SIGHUP) {
          reload(now);
          continue;  // the clients' events are stale: wait again
        }
        log(format("stopping on SIG%s", sigabbrev_np(static_cast<int>(signal.ssi_signo))));
        break;
      }
    }
    // Clients first: the ones accepted below were not in this wait. Those closed make room.
    for (Client* client : std::vector(waiting_.begin(), waiting_.end()))
      if (client->fd >= 0) resume(*client, now);
    for (const epoll_event& event : happened) {
      if (event.data.u64 < kFirstListener + listeners_.size()) continue;
      Client& client = *reinterpret_cast<Client*>(static_cast<uintptr_t>(event.data.u64));
      if (client.fd >= 0) receive(client, now);
    }
    for (const epoll_event& event : happened)
      if (event.data.u64 >= kFirstListener && event.data.u64 < kFirstListener + listeners_.size() && listening_)
        accept(listeners_[event.data.u64 - kFirstListener], now);
    closeIdle(now);
  }
  while (!clients_.empty()) close(clients_.front(), "the server stops");
  closed_.clear();
  refusals_.flushAll();
  return 0;
}

}  // namespace

// The log is standard error, which may be a pipe whose reader stopped or left: a line that
// cannot be written at once is dropped and counted, and the count goes out with the next
// line that can be. Serving never waits on the log, nor ends because of it.
void log(const std::string& text) {
  static unsigned long long dropped = 0;
  std::string lines;
  if (dropped)
    lines = std::string(cli::kProgram) + ": " + plural(static_cast<long long>(dropped), "log line") +
            " could not be written\n";
  lines += std::string(cli::kProgram) + ": " + text + "\n";
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 1 && !(out.revents & (POLLERR | POLLHUP | POLLNVAL)) &&
      ::write(STDERR_FILENO, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size())) {
    dropped = 0;
    return;
  }
  ++dropped;
}

std::string plural(long long count, const char* noun) {
  return format("%lld %s%s", count, noun, count == 1 ? "" : "s");
}

std::string seconds(Clock::duration duration) {
  return format("%g", std::chrono::duration<double>(duration).count());
}

int runServer(const Config& config) {
  Server server(config);
  return server.run();
}

}  // namespace quennet::serve
