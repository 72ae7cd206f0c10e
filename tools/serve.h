// quennet serve: every card on the network over Modbus TCP: the command line (serve_cli.cpp),
// the server loop (serve_loop.cpp), who the peers are (serve_peers.h) and the request path
// (serve_requests.cpp). The server reads registers through the four calls, like any other
// client of the cards, and writes through the card (Card::send), whose answer tells what
// became of the write; it asks the card itself whether it can be used.
#pragma once

#include <modbus.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools_api.h"

namespace quennet::serve {

using Clock = std::chrono::steady_clock;

// A numeric address with its port, as given to --listen.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // as the user wrote it, for messages
};

// An --allow entry: an IPv4 or IPv6 network.
struct Prefix {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  unsigned bits = 0;
};

struct Config {
  std::vector<Endpoint> listen;   // 127.0.0.1:1502 when none is given
  std::vector<Prefix> allow;      // empty: any client that reaches a listening address
  std::vector<std::pair<gid_t, std::string>> allowGroups;  // empty: any local user
  bool readOnly = false;
  std::optional<Clock::duration> watchdog;
  uint32_t safeWord = 0;          // outputs 0 to 11 when the watchdog runs out
  std::vector<int32_t> cards;     // empty: every card
  Clock::duration idleTimeout = std::chrono::seconds(60);
  int maxClients = 128;
  int maxPerClient = 64;          // connections at once from one user of this machine, or one address
};

// How often a write on its way to a device is looked at, and how long it may take at most:
// the device answers within a second, after the read it may be answering first.
inline constexpr auto kPendingLook = std::chrono::milliseconds(5);
inline constexpr auto kLongestDeviceWait = std::chrono::milliseconds(2500);

// Serves until SIGINT or SIGTERM; returns the exit code.
int runServer(const Config& config);

// Writes "quennet: TEXT" to stderr: one line per connection opened or closed and per error.
void log(const std::string& text);

// "1 connection", "2 connections".
std::string plural(long long count, const char* noun);

// A duration in seconds as the log shows it: "0.5".
std::string seconds(Clock::duration duration);

// The data model, the same for every card: unit id = card number + 1; coils 0 to 11 are
// the outputs, discrete inputs 0 to 11 the inputs; holding register 2k is the low half and
// 2k + 1 the high half of the 32-bit register at offset 4k.
class Units {
 public:
  explicit Units(const Config& config);
  ~Units();
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  // A coil write whose answer waits for a remote device to answer it in turn.
  struct Pending {
    int32_t card = 0;
    uint64_t sequence = 0;
    Clock::time_point since;
    uint64_t cardsTaken = 0;  // which taking-up of the cards the write went to
    // Not sent yet: it waits for the watchdog's safe word to settle, so that the log says
    // truly whether the card took the safe word.
    bool behindSafeWord = false;
  };
  struct Answered {
    std::string fault;  // why the frame is no request, or the answer could not be sent
    std::optional<Pending> pending;  // nothing was sent yet: finish() answers it later
  };

  // Answers one whole frame (MBAP header included) on ctx's socket, or puts it off when the
  // answer depends on a device on the network. After a fault the connection is closed.
  Answered answer(modbus_t* ctx, std::span<const uint8_t> frame, Clock::time_point now);
  // Answers a frame that was put off once its write has settled, as answer() does (it may
  // be put off again); nothing while the write is still on its way.
  std::optional<Answered> finish(modbus_t* ctx, std::span<const uint8_t> frame, const Pending& pending,
                                 Clock::time_point now);

  // The cards are being taken up afresh: a write still on its way to a device of the old
  // cards is answered as one the device did not answer (0x0B), and the watchdog tries its
  // safe word again.
  void forgetCards();
  // Until takenUp(), a card on the network that ready() does not name yet is answered 0x0B
  // and not touched: its first contact is being made off the loop.
  void takingUp(std::function<bool(int32_t)> ready);
  // Every card is taken up: a watch goes on only on the same card as before.
  void takenUp();

  // Puts the safe word on the outputs of every card whose watchdog ran out; returns when to
  // look again, if any card is being watched.
  std::optional<Clock::time_point> checkWatchdog(Clock::time_point now);

 private:
  struct Watch {
    Clock::time_point lastRequest;
    bool armed = false;         // written over the network since the last trip
    std::optional<CardIdentity> card;  // the card written, with armed
    bool failureLogged = false;
    std::optional<uint64_t> tripping;  // the safe word, on its way to a remote device
    Clock::time_point trippedAt;       // with tripping
  };

  bool served(int32_t card) const;
  bool waitsForTakeUp(int32_t card);
  void arm(int32_t card);
  // Whether the card under that number is still the one the watch was armed on; if not,
  // the watch is dropped, with a line in the log.
  bool onItsCard(int32_t card, Watch& watch);
  bool reachable(int32_t card);
  uint8_t serveRequest(int32_t card, std::span<const uint8_t> pdu, std::optional<Pending>& pending, Clock::time_point now);
  Delivery setOutputs(int32_t card, uint32_t mask, uint32_t bits);
  std::string reply(modbus_t* ctx, std::span<const uint8_t> frame, uint8_t exception);
  // The watchdog's safe word reached the card, or could not.
  void tripped(int32_t card, Watch& watch, const Delivery& delivery);

  const Config& config_;
  modbus_mapping_t* mapping_;            // filled from the card for each request
  std::map<int32_t, Watch> watches_;     // cards that have had a request
  std::map<int32_t, bool> unreachable_;  // cards last seen unreachable, so each change logs once
  uint64_t cardsTaken_ = 0;              // times the cards were forgotten
  std::function<bool(int32_t)> ready_;   // while the cards are taken up
};

// What a client has sent: whole frames are answered at once, a part is kept until the rest
// arrives.
class Inbox {
 public:
  // Where the next bytes go.
  std::span<uint8_t> room() { return std::span(bytes_).subspan(have_); }

  // Takes the next n bytes and answers every whole frame among them, in order, up to one
  // whose answer is put off. Returns why the bytes are not Modbus TCP (nothing after that is
  // answered), or an empty string.
  std::string received(size_t n, Units& units, modbus_t* ctx, Clock::time_point now);

  // Answers the frame that was put off once it can be, then the frames behind it.
  std::string resume(Units& units, modbus_t* ctx, Clock::time_point now);

  // A frame's answer is put off; nothing more is read from the client meanwhile, so its
  // answers keep their order.
  bool waiting() const { return waiting_.has_value(); }

  // Whether whole requests have come since the last call.
  bool takeRequests() { return std::exchange(requests_, false); }

 private:
  std::string answerFrames(Units& units, modbus_t* ctx, Clock::time_point now);

  std::array<uint8_t, 4096> bytes_{};
  size_t have_ = 0;
  bool requests_ = false;
  std::optional<Units::Pending> waiting_;  // for the frame at the front of bytes_
};

}  // namespace quennet::serve
