// quennet._quennet: the C++ under the quennet Python package. It drives the cards through the
// rig code the quennet tool uses (lines and labels, the poller, edges, pulses, recordings,
// writes followed to the card's answer); quennet/__init__.py gives it its Python shape.
//
// Every call that may wait runs without the GIL. A wait is cut into short slices between
// which Python's signal handlers get their turn, so Ctrl-C ends a wait within one slice; an
// edge stream also wakes at once when another thread stops it.
#include <pybind11/pybind11.h>  // first: Python.h goes before the system headers
#include <pybind11/stl.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cards.h"
#include "cli.h"
#include "edges.h"
#include "pulses.h"
#include "record.h"
#include "rig.h"
#include "tools_api.h"

namespace py = pybind11;
using namespace quennet;
using namespace quennet::cli;
using std::chrono::steady_clock;

namespace {

// How long a wait goes without giving Python's signal handlers a turn.
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

PyObject* warningCategory = nullptr;  // quennet.QuennetWarning, set by the package

void tell(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

// What the rig code would print as "quennet: ..." becomes a warning.
void warn(const std::string& text) {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return tell(text);
  py::gil_scoped_acquire gil;
  if (!warningCategory || PyErr_WarnEx(warningCategory, text.c_str(), 2) != 0) {
    // A warning filter that makes it an error has nowhere to go from here.
    PyErr_Clear();
    tell(text);
  }
}

// A wait for the rig code, called without the GIL: ends at the time, or when a Python signal
// handler raised (KeyboardInterrupt), which stays pending in Python for raiseIfInterrupted().
class Waiter {
 public:
  Wake operator()(steady_clock::time_point when) {
    for (;;) {
      if (interrupted_) return Wake::kStop;
      if (steady_clock::now() >= nextSignalCheck_ && signalsRaised()) return Wake::kStop;
      const auto left = when - steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return Wake::kTime;
      const auto slice = std::min<std::chrono::nanoseconds>(left, kSignalSlice);
      const timespec timeout{0, static_cast<long>(slice.count())};
      // EINTR: a signal came to this thread; its Python handler gets its turn at once.
      if (::ppoll(nullptr, 0, &timeout, nullptr) < 0 && errno == EINTR) nextSignalCheck_ = {};
    }
  }

  // With the GIL: raises what a signal handler raised during the wait.
  void raiseIfInterrupted() {
    if (interrupted_) {
      interrupted_ = false;
      throw py::error_already_set();
    }
  }

 private:
  bool signalsRaised() {
    nextSignalCheck_ = steady_clock::now() + kSignalSlice;
    py::gil_scoped_acquire gil;
    interrupted_ = PyErr_CheckSignals() != 0;
    return interrupted_;
  }

  bool interrupted_ = false;
  steady_clock::time_point nextSignalCheck_{};
};

std::chrono::nanoseconds toDuration(double seconds, const char* what) {
  if (!std::isfinite(seconds) || seconds < 1e-6 || seconds > 86400)
    throw py::value_error(std::string(what) + " must be from 1 microsecond to a day, in seconds");
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

std::chrono::nanoseconds toInterval(double seconds) {
  if (!std::isfinite(seconds) || seconds < 1e-6 || seconds > 60)
    throw py::value_error("interval must be from 1 microsecond to a minute, in seconds");
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

EdgeKinds toKinds(const std::string& edge) {
  if (edge == "rising") return EdgeKinds::kRising;
  if (edge == "falling") return EdgeKinds::kFalling;
  if (edge == "both") return EdgeKinds::kBoth;
  throw py::value_error("edge must be 'rising', 'falling' or 'both', not '" + edge + "'");
}

double seconds(steady_clock::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }
double seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// (line, rising, monotonic seconds, wall-clock seconds)
using EdgeTuple = std::tuple<int, bool, double, double>;

EdgeTuple edgeTuple(const Edge& edge, const LinePoller::Reading& reading) {
  return {edge.line, edge.rising, seconds(reading.at), seconds(reading.wall)};
}

// An open card: the card, its number and its lines' names.
class OpenCard {
 public:
  explicit OpenCard(int32_t number) : rig_(open(number)) {}

  int32_t number() const { return rig_.number; }
  const RigCard& rig() const { return rig_; }
  const CardIdentity& identity() const { return rig_.card->identity(); }
  std::string described() const { return rig_.described(); }

  // Throws when the card cannot be used now: a card that went reads 0, which is no reading.
  void requireUsable() const {
    if (rig_.card->usable()) return;
    if (std::string fault = rig_.card->fault(); !fault.empty()) throw Failure{cardFault(rig_.number, *rig_.card, fault)};
  }

  uint32_t readLines() const {
    requireUsable();
    const uint32_t lines = rig_.readLines();
    requireUsable();
    return lines;
  }

  void switchOutputs(uint32_t mask, uint32_t levels) {
    requireUsable();
    py::gil_scoped_release released;
    cli::switchOutputs(rig_.number, *rig_.card, mask, levels);
  }

  EdgeTuple waitEdge(uint32_t watched, const std::string& edge, std::optional<double> timeout, double interval) {
    const EdgeKinds kinds = toKinds(edge);
    const auto tick = toInterval(interval);
    if (timeout && !(*timeout >= 0 && *timeout <= 86400 * 365))
      throw py::value_error("timeout must be 0 or more seconds, or None");
    requireUsable();
    Waiter waiter;
    std::optional<EdgeTuple> found;
    {
      py::gil_scoped_release released;
      std::optional<std::chrono::nanoseconds> until;
      if (timeout) until = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*timeout));
      LinePoller poller(rig_, tick, until, std::ref(waiter));
      EdgeFinder finder(poller.first().lines, watched, kinds);
      LinePoller::Reading reading;
      while (!found && poller.next(reading))
        if (const std::vector<Edge> edges = finder.next(reading.lines); !edges.empty())
          found = edgeTuple(edges.front(), reading);
    }
    waiter.raiseIfInterrupted();
    if (!found) {
      PyErr_SetString(PyExc_TimeoutError, ("no edge within " + format("%g", timeout.value_or(0)) + " s").c_str());
      throw py::error_already_set();
    }
    return *found;
  }

  // Returns the pulses done; raises what interrupted it, with the output back at rest.
  uint64_t pulse(int line, double width, uint64_t count, std::optional<double> period, bool low) {
    if (line < kFirstOutput || line >= kLines) throw Failure{lineId(line) + " is an input; only outputs are pulsed"};
    const PulseTrain train{count, toDuration(width, "width"), period ? toDuration(*period, "period") : 2 * toDuration(width, "width")};
    if (train.period <= train.width) throw py::value_error("the period must be longer than the width");
    requireUsable();
    const uint32_t bit = 1u << (line - kFirstOutput);
    Waiter waiter;
    PulsesDone done;
    {
      py::gil_scoped_release released;
      // Only this output is written, whatever else sets the others meanwhile, each switch
      // followed to the card's answer, as quennet pulse does.
      done = runPulses(
          train, [&](bool active) { return switchOnly(*rig_.card, bit, active != low ? bit : 0); }, std::ref(waiter));
    }
    if (!done.fault.empty()) {
      const std::string output = lineId(line);
      const char* const resting = low ? "on" : "off";
      throw Failure{rig_.described() + ": " + done.fault + "; " + output +
                    (done.restFault.empty() ? std::string(" is back ") + resting
                                            : std::string(" could not be put back ") + resting + ": " + done.restFault)};
    }
    waiter.raiseIfInterrupted();
    return done.pulses;
  }

  void record(const std::string& path, std::optional<double> duration, double interval, bool force) {
    Recording recording{path, force, toInterval(interval), std::nullopt};
    if (duration) recording.duration = toDuration(*duration, "duration");
    requireUsable();
    Waiter waiter;
    {
      py::gil_scoped_release released;
      recordLines(rig_, recording, std::ref(waiter));
    }
    // Stopped by Ctrl-C: the file is whole; the interrupt goes on to the caller.
    waiter.raiseIfInterrupted();
  }

 private:
  static RigCard open(int32_t number) {
    py::gil_scoped_release released;  // the first look at remote devices waits for them
    return openRigCard(number);
  }

  RigCard rig_;
};

// The edges of a card's lines as they come: the tool's monitor, one edge at a time. A thread
// of its own reads the lines from the moment the stream is made, so that an edge caused while
// the caller does something else (sets an output, pulses one) is still there to be taken.
class EdgeStream {
 public:
  EdgeStream(std::shared_ptr<OpenCard> card, uint32_t watched, const std::string& edge, double interval)
      : card_(std::move(card)) {
    const EdgeKinds kinds = toKinds(edge);
    const auto tick = toInterval(interval);
    card_->requireUsable();
    py::gil_scoped_release released;
    poller_.emplace(card_->rig(), tick, std::nullopt, [this](steady_clock::time_point when) { return pause(when); });
    finder_.emplace(poller_->first().lines, watched, kinds);
    // Python's signals are the main thread's business; this thread blocks them all.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    reader_ = std::thread([this] { read(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  ~EdgeStream() {
    stop();
    py::gil_scoped_release released;  // the reader may be waiting for the GIL to warn
    reader_.join();
  }

  // The next edge; None once stopped (Ctrl-C raises instead), TimeoutError when none came
  // within timeout seconds.
  std::optional<EdgeTuple> next(std::optional<double> timeout) {
    if (timeout && !(*timeout >= 0 && *timeout <= 86400 * 365))
      throw py::value_error("timeout must be 0 or more seconds, or None");
    std::optional<steady_clock::time_point> deadline;
    if (timeout)
      deadline = steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*timeout));
    for (;;) {
      {
        py::gil_scoped_release released;
        std::unique_lock lock(mutex_);
        const auto until = std::min(steady_clock::now() + kSignalSlice, deadline.value_or(steady_clock::time_point::max()));
        changed_.wait_until(lock, until, [this] { return !queue_.empty() || lost_ || ended_; });
        if (lost_) {
          const std::string fault = format("edges came faster than they were taken: %llu lost", static_cast<unsigned long long>(lost_));
          lost_ = 0;
          lock.unlock();
          py::gil_scoped_acquire gil;
          throw Failure{fault};
        }
        if (!queue_.empty()) {
          EdgeTuple edge = queue_.front();
          queue_.pop_front();
          return edge;
        }
        if (ended_) {
          if (fault_.empty()) return std::nullopt;
          const std::string fault = fault_;
          lock.unlock();
          py::gil_scoped_acquire gil;
          throw Failure{fault};
        }
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (deadline && steady_clock::now() >= *deadline) {
        PyErr_SetString(PyExc_TimeoutError, ("no edge within " + format("%g", *timeout) + " s").c_str());
        throw py::error_already_set();
      }
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  // Edges waiting to be taken: a reader that stopped taking them costs at most this much.
  static constexpr std::size_t kQueued = 65536;

  Wake pause(steady_clock::time_point when) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, when, [this] { return stopped_; }) ? Wake::kStop : Wake::kTime;
  }

  void read() {
    std::string fault;
    try {
      LinePoller::Reading reading;
      while (poller_->next(reading)) {
        const std::vector<Edge> edges = finder_->next(reading.lines);
        if (edges.empty()) continue;
        std::lock_guard lock(mutex_);
        for (const Edge& edge : edges) {
          if (queue_.size() < kQueued) queue_.push_back(edgeTuple(edge, reading));
          else ++lost_;
        }
        changed_.notify_all();
      }
    } catch (const std::exception& error) {
      fault = error.what();
    }
    std::lock_guard lock(mutex_);
    fault_ = fault;
    ended_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<OpenCard> card_;
  std::optional<LinePoller> poller_;
  std::optional<EdgeFinder> finder_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::deque<EdgeTuple> queue_;
  uint64_t lost_ = 0;
  bool stopped_ = false;
  bool ended_ = false;
  std::string fault_;
  std::thread reader_;  // last: it starts once everything above is there
};

// (number, device id, kind, place, name, fault) of every card; raises when the bank or the
// board table is there but unusable, since cards would be missing or numbered otherwise.
std::vector<std::tuple<int32_t, uint32_t, std::string, std::string, std::string, std::string>> listCards() {
  std::vector<std::tuple<int32_t, uint32_t, std::string, std::string, std::string, std::string>> cards;
  py::gil_scoped_release released;
  if (const SetupFaults setup = setupFaults(); !setup.faults.empty()) throw Failure{setup.faults.front()};
  const int32_t count = cardCount();
  for (int32_t number = 0; number < count; ++number) {
    Card* card = findCard(number);
    if (!card) continue;
    const CardIdentity& identity = card->identity();
    cards.emplace_back(number, identity.deviceId, kindName(*card), identity.place,
                       identity.name, card->fault());
  }
  return cards;
}

}  // namespace

PYBIND11_MODULE(_quennet, module) {
  module.doc() = "The C++ under the quennet package; use quennet, not this module.";
  static py::exception<Failure> error(module, "Error");
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      PyErr_SetString(error.ptr(), failure.what());
    } catch (const UsageError& usage) {
      PyErr_SetString(PyExc_ValueError, usage.what());
    }
  });
  setSayHandler(warn);

  module.attr("LINES") = kLines;
  module.attr("FIRST_OUTPUT") = kFirstOutput;
  module.def("set_warning_category", [](py::object category) {
    Py_XINCREF(category.ptr());
    warningCategory = category.ptr();
  });
  module.def("cards", &listCards);
  module.def("line_id", &lineId);
  module.def("parse_line_id", [](const std::string& text) { return parseLineId(text); });
  module.def("labels_path", &labelsPath);

  py::class_<OpenCard, std::shared_ptr<OpenCard>>(module, "OpenCard")
      .def(py::init<int32_t>())
      .def_property_readonly("number", &OpenCard::number)
      .def_property_readonly("device_id", [](const OpenCard& card) { return card.identity().deviceId; })
      .def_property_readonly("kind",
                             [](const OpenCard& card) { return std::string(kindName(card.identity())); })
      .def_property_readonly("place", [](const OpenCard& card) { return card.identity().place; })
      .def_property_readonly("name", [](const OpenCard& card) { return card.identity().name; })
      .def_property_readonly("names",
                             [](const OpenCard& card) { return std::vector<std::string>(card.rig().names.begin(), card.rig().names.end()); })
      .def("described", &OpenCard::described)
      .def("fault", [](const OpenCard& card) { return card.rig().card->fault(); })
      .def("find_line", [](const OpenCard& card, const std::string& text) { return card.rig().findLine(text); })
      .def("read_lines", &OpenCard::readLines)
      .def("switch_outputs", &OpenCard::switchOutputs)
      .def("wait_edge", &OpenCard::waitEdge)
      .def("pulse", &OpenCard::pulse)
      .def("record", &OpenCard::record);

  py::class_<EdgeStream>(module, "EdgeStream")
      .def(py::init<std::shared_ptr<OpenCard>, uint32_t, std::string, double>())
      .def("next", &EdgeStream::next)
      .def("stop", &EdgeStream::stop);
}
