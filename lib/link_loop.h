// The one loop that drives every remote device of the process (modbus_link.h), on a thread
// of its own started at the first device's start and kept for the life of the process (the
// links of static cards let go of it as the program exits). Callers wake it through an
// eventfd, once per batch of links that want its attention; it never waits but in epoll.
// Host names are looked up on one more thread, started at the first name that is not an
// address, since the lookup can take as long as the system's name servers take.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modbus_link.h"

namespace quennet {

class LinkLoop {
 public:
  using Clock = ModbusLink::Clock;

  // Throws when the loop cannot be started.
  static LinkLoop& instance();

  // Any thread: the link is looked at on the loop's next pass.
  void attend(ModbusLink& link);

  // The loop's thread only.
  void watch(int fd, ModbusLink* link, uint32_t events, bool added);
  void setTimer(ModbusLink& link, Clock::time_point at);
  void clearTimer(ModbusLink& link);
  void add(ModbusLink& link) { links_.emplace(link.id_, &link); }
  void remove(ModbusLink& link);
  // Looks the host up on the resolver's thread; the answer comes back to link, if it is
  // still there, as a call of resolved(). Returns the lookup's ticket.
  uint64_t lookUp(const ModbusLink& link);

 private:
  struct Lookup {
    uint64_t link, ticket;
    std::string host, port;
  };
  struct Found {
    uint64_t link, ticket;
    std::vector<ModbusLink::Address> addresses;
    std::string why;
  };

  LinkLoop();
  void signalLocked();
  void run();
  // Waits for events until the first timer, to the microsecond where the kernel can.
  int wait(std::array<epoll_event, 256>& events);
  void resolve();

  int epoll_ = -1, wakeup_ = -1;
  std::mutex inboxMutex_;
  std::vector<ModbusLink*> inbox_;
  std::vector<Found> found_;
  bool signaled_ = false;
  // The loop's own.
  bool precise_ = true;  // epoll_pwait2 is there
  std::set<std::pair<Clock::time_point, ModbusLink*>> timers_;
  std::unordered_map<uint64_t, ModbusLink*> links_;
  // The resolver's.
  std::mutex resolverMutex_;
  std::condition_variable resolverWake_;
  std::deque<Lookup> lookups_;
  uint64_t lastLookup_ = 0;
  bool resolverStarted_ = false;
};

}  // namespace quennet
