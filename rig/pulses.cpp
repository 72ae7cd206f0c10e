/*
 * Drives one output through a train of timed pulses using caller-supplied drive and wait
 * callbacks, and turns a card's delivery state into an empty string or a reason. runPulses
 * schedules each pulse from the train's start. It asks backToRest to retry the resting level after
 * any failed switch.
 */
#include "pulses.h"

#include <exception>
#include <thread>

#include "cards.h"

namespace quennet::cli {
namespace {

// A failed switch has the resting level tried again, this gap apart, for as long as a write
// waits for its answer.
constexpr auto kRestRetry = std::chrono::milliseconds(100);

std::string backToRest(const std::function<std::string(bool active)>& drive) {
  const auto until = std::chrono::steady_clock::now() + kWriteAnswerWait;
  std::string why = drive(false);
  // Retries every 100 ms while another gap still fits before the 2500 ms deadline, giving about 25
  // tries in all. Returns the last reason, or empty once the card takes the write.
  while (!why.empty() && std::chrono::steady_clock::now() + kRestRetry < until) {
    std::this_thread::sleep_for(kRestRetry);
    why = drive(false);
  }
  return why;
}

}  // namespace

std::string switchOnly(Card& card, uint32_t mask, uint32_t bits) {
  using State = Delivery::State;
  Delivery delivery = card.sendOutputs(mask, bits);
  if (delivery.state == State::kPending)
    delivery = card.follow(delivery.sequence, Card::Clock::now() + kWriteAnswerWait);
  switch (delivery.state) {
    case State::kTaken: return {};
    case State::kPending: return "no answer from the device to the write";
    case State::kRefused:
    case State::kNoAnswer: break;
  }
  // A refused or unanswered write with no reason of its own still yields a non-empty fault.
  return delivery.why.empty() ? "the write did not reach the card" : delivery.why;
}

PulsesDone runPulses(const PulseTrain& train, const std::function<std::string(bool active)>& drive,
                     const LinePoller::Waiter& wait) {
  const auto start = std::chrono::steady_clock::now();
  PulsesDone done;
  auto failed = [&](std::string why) {
    done.fault = std::move(why);
    done.restFault = backToRest(drive);
    return done;
  };
  bool active = false;
  try {
    for (; done.pulses < train.count; ++done.pulses) {
      // Measured from the start, not the previous pulse: with a 10 ms period, pulse 3 begins at
      // start+30 ms however late pulse 2 ended.
      const auto begin = start + train.period * static_cast<int64_t>(done.pulses);
      if (wait(begin) == Wake::kStop) {
        done.stopped = true;
        return done;
      }
      // Set before drive(true), so an exception thrown by that call still triggers the rest
      // attempt below.
      active = true;
      if (std::string why = drive(true); !why.empty()) return failed(why);
      const Wake wake = wait(begin + train.width);
      // Runs even when the wait was told to stop, so the output is back at rest before midPulse
      // reports the stop.
      std::string why = drive(false);
      active = false;
      if (!why.empty()) return failed(why);
      if (wake == Wake::kStop) {
        done.stopped = done.midPulse = true;
        return done;
      }
    }
  } catch (...) {
    // The first fault is the one to tell; putting the output back is only tried.
    if (active) {
      try {
        (void)drive(false);
      } catch (...) {
      }
    }
    throw;
  }
  return done;
}

}  // namespace quennet::cli
