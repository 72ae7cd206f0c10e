// The request path of quennet serve: any bytes from a client, in any pieces, through the
// inbox and the units to the answers on a socket, over three simulated cards (1 a loopback).
// The target frames the bytes itself and keeps its own model of the cards' registers:
// every answer must belong to its request, read what the model holds, and the registers
// must change only as the answered coil writes say.
//
// Input: an options byte (bit 0 --read-only, bit 1 --card 1 only), a byte that seeds the
// sizes of the pieces, the output and input words of the three cards, then the bytes sent.
#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <deque>

#include "fuzz_bank.h"
#include "serve.h"

namespace {

using quennet::serve::Clock;

constexpr int kCards = 3;
constexpr size_t kPrefix = 2 + 8 * kCards;

struct Card {
  std::array<uint32_t, 8> registers{};
  bool loopback = false;

  // What reading register k gives: a loopback card's inputs show its outputs.
  uint32_t read(uint32_t k) const { return registers[k] | (k == 1 && loopback ? registers[0] & 0xFFF : 0); }
};

// The cards are made once; each input sets their registers.
void makeCards() {
  static const bool made = [] {
    const std::string bank = fuzz::bankPath();
    for (int card = 0; card < kCards; ++card)
      FUZZ_CHECK(quennet::addCard(bank, quennet::kDefaultDeviceId, card == 1 ? quennet::kLoopback : 0,
                                  "Card " + std::to_string(card)));
    quennet::lookAgain();
    return true;
  }();
  (void)made;
}

uint32_t le32(const uint8_t* bytes) { return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24; }
unsigned be16(const uint8_t* bytes) { return bytes[0] << 8 | bytes[1]; }

// Checks one answer against its request and the model, and applies an answered write.
void checkAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer,
                 std::array<Card, kCards>& cards, const quennet::serve::Config& config) {
  FUZZ_CHECK(answer.size() >= 9);
  FUZZ_CHECK(answer[0] == request[0] && answer[1] == request[1]);  // transaction id
  FUZZ_CHECK(answer[2] == 0 && answer[3] == 0);
  FUZZ_CHECK(be16(&answer[4]) == answer.size() - 6);
  FUZZ_CHECK(answer[6] == request[6]);
  const uint8_t function = request[7];
  const int card = request[6] - 1;
  const bool served = card >= 0 && card < kCards && (config.cards.empty() || card == config.cards[0]);
  const bool write = function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
  const bool known = write || function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS ||
                     function == MODBUS_FC_READ_HOLDING_REGISTERS;

  if (answer[7] == (function | 0x80)) {
    FUZZ_CHECK(answer.size() == 9);
    const uint8_t code = answer[8];
    if (!served) FUZZ_CHECK(code == MODBUS_EXCEPTION_GATEWAY_TARGET);
    else if (!known || (write && config.readOnly)) FUZZ_CHECK(code == MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    else FUZZ_CHECK(code == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS || code == MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    return;
  }
  FUZZ_CHECK(answer[7] == function && served && known && !(write && config.readOnly));
  FUZZ_CHECK(request.size() >= 12);
  Card& model = cards[card];
  const unsigned address = be16(&request[8]), count = be16(&request[10]);
  switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS: {
      const uint32_t word = model.read(function == MODBUS_FC_READ_COILS ? 0 : 1);
      FUZZ_CHECK(address + count <= 12 && answer[8] == (count + 7) / 8 && answer.size() == 9u + answer[8]);
      for (unsigned i = 0; i < 8 * answer[8]; ++i) {
        const bool bit = answer[9 + i / 8] >> (i % 8) & 1;
        FUZZ_CHECK(bit == (i < count && (word >> (address + i) & 1)));
      }
      break;
    }
    case MODBUS_FC_READ_HOLDING_REGISTERS:
      FUZZ_CHECK(address + count <= 16 && answer[8] == 2 * count && answer.size() == 9 + 2 * count);
      for (unsigned i = 0; i < count; ++i) {
        const unsigned half = address + i;
        FUZZ_CHECK(be16(&answer[9 + 2 * i]) == (model.read(half / 2) >> (half % 2 * 16) & 0xFFFF));
      }
      break;
    case MODBUS_FC_WRITE_SINGLE_COIL:
      FUZZ_CHECK(answer == request);  // the echo
      FUZZ_CHECK(address < 12);
      if (be16(&request[10])) model.registers[0] |= 1u << address;
      else model.registers[0] &= ~(1u << address);
      break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
      FUZZ_CHECK(answer.size() == 12 && std::equal(answer.begin() + 8, answer.end(), request.begin() + 8));
      FUZZ_CHECK(address + count <= 12 && request.size() == 13u + request[12]);
      for (unsigned i = 0; i < count; ++i) {
        if (request[13 + i / 8] >> (i % 8) & 1) model.registers[0] |= 1u << (address + i);
        else model.registers[0] &= ~(1u << (address + i));
      }
      break;
  }
}

// Every byte waiting on the socket.
void drain(int fd, std::vector<uint8_t>& into) {
  uint8_t chunk[4096];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) into.insert(into.end(), chunk, chunk + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  makeCards();
  quennet::serve::Config config;
  config.readOnly = data[0] & 1;
  if (data[0] & 2) config.cards = {1};
  uint32_t seed = data[1];
  std::array<Card, kCards> cards;
  for (int card = 0; card < kCards; ++card) {
    cards[card].loopback = card == 1;
    cards[card].registers[0] = le32(data + 2 + 8 * card);
    cards[card].registers[1] = le32(data + 6 + 8 * card);
    for (uint32_t offset = 0; offset < 32; offset += 4)
      FUZZ_CHECK(RelOutPortL(card, offset, cards[card].registers[offset / 4]) == 1);
  }
  const uint8_t* stream = data + kPrefix;
  const size_t length = size - kPrefix;

  int sockets[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0);
  fcntl(sockets[0], F_SETFL, O_NONBLOCK);
  modbus_t* ctx = modbus_new_tcp(nullptr, MODBUS_TCP_DEFAULT_PORT);
  modbus_set_socket(ctx, sockets[0]);
  quennet::serve::Units units(config);
  auto inbox = std::make_unique<quennet::serve::Inbox>();

  // The target's own framing of the bytes: the whole requests in order, and whether the
  // stream turns bad (a bad header, or an exception code where a function belongs).
  std::deque<std::vector<uint8_t>> requests;
  size_t framed = 0, sent = 0;
  bool bad = false;
  std::vector<uint8_t> answers;
  std::string fault;
  while (sent < length && fault.empty()) {
    seed = seed * 1103515245 + 12345;
    const size_t piece = std::min<size_t>(length - sent, 1 + (seed >> 16) % 64);
    std::memcpy(inbox->room().data(), stream + sent, piece);
    sent += piece;
    fault = inbox->received(piece, units, ctx, Clock::time_point{});

    while (!bad) {
      const uint8_t* rest = stream + framed;
      const size_t left = sent - framed;
      if ((left >= 4 && (rest[2] || rest[3])) ||
          (left >= 6 && (be16(rest + 4) < 2 || be16(rest + 4) > 254)) ||
          (left >= 8 && left >= 6 + be16(rest + 4) && rest[7] & 0x80)) {
        bad = true;
        break;
      }
      if (left < 6 || left < 6 + be16(rest + 4)) break;
      requests.emplace_back(rest, rest + 6 + be16(rest + 4));
      framed += requests.back().size();
    }
    FUZZ_CHECK(bad == !fault.empty());

    drain(sockets[1], answers);
    while (!answers.empty()) {
      FUZZ_CHECK(!requests.empty() && answers.size() >= 6);
      const size_t answerSize = 6 + be16(&answers[4]);
      FUZZ_CHECK(answers.size() >= answerSize);
      checkAnswer(requests.front(), std::vector<uint8_t>(answers.begin(), answers.begin() + answerSize), cards, config);
      requests.pop_front();
      answers.erase(answers.begin(), answers.begin() + answerSize);
    }
    FUZZ_CHECK(requests.empty());  // every whole request is answered at once

    for (int card = 0; card < kCards; ++card)
      for (uint32_t k = 0; k < 8; ++k) FUZZ_CHECK(RelInPortL(card, 4 * k) == cards[card].read(k));
  }

  modbus_set_socket(ctx, -1);
  modbus_free(ctx);
  close(sockets[0]);
  close(sockets[1]);
  return 0;
}
