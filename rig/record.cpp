#include "record.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "tools_api.h"

namespace quennet::cli {
namespace {

using std::chrono::steady_clock;

// A crash loses at most a second; a steady stream of changes is written in large pieces.
constexpr auto kFlushEvery = std::chrono::seconds(1);
constexpr std::size_t kFlushBytes = 64 * 1024;
// How often a FIFO without a reader, or with one that is not reading, is tried again.
constexpr auto kReaderLook = std::chrono::milliseconds(50);

// Text waiting for the file. Only whole rows reach it: what a full disk cut short is taken
// back, so a CSV file is valid after each write. The buffer keeps its capacity, so memory
// stays flat however long the recording.
class RecordFile {
 public:
  // Opens the file; nullopt when a stop signal came while a FIFO had no reader.
  static std::optional<RecordFile> open(const std::string& path, bool force, const LinePoller::Waiter& wait) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (force ? O_TRUNC : O_EXCL);
    for (;;) {
      FileDescriptor fd(::open(path.c_str(), flags, 0666));
      if (fd) return RecordFile(path, std::move(fd), wait);
      if (errno == EEXIST) throw Failure{path + ": the file exists; --force overwrites it"};
      // A FIFO opened for writing without blocking fails until a reader has it open.
      if (errno != ENXIO) throw Failure{describeError(path, errno)};
      if (wait(steady_clock::now() + kReaderLook) == Wake::kStop) return std::nullopt;
    }
  }

  std::string& pending() { return pending_; }

  void flushIfDue(steady_clock::time_point now) {
    if (!pending_.empty() && (now - lastFlush_ >= kFlushEvery || pending_.size() >= kFlushBytes)) flush();
  }

  void flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t wrote = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
      if (wrote > 0) {
        done += static_cast<std::size_t>(wrote);
      } else if (wrote < 0 && errno == EAGAIN) {  // a FIFO whose reader is slow
        pollfd ready{fd_.get(), POLLOUT, 0};
        if (::poll(&ready, 1, 0) <= 0 && wait_(steady_clock::now() + kReaderLook) == Wake::kStop) {
          keepWholeRows(done);
          throw Failure{path_ + ": stopped while its reader was not reading; what was written before is kept"};
        }
      } else if (!(wrote < 0 && errno == EINTR)) {
        const int error = wrote < 0 ? errno : ENOSPC;
        keepWholeRows(done);
        throw Failure{describeError(path_, error) + "; what was written before is kept"};
      }
    }
    size_ += done;
    pending_.clear();
    lastFlush_ = steady_clock::now();
  }

  void close() {
    flush();
    if (::fsync(fd_.get()) != 0 && errno != EINVAL && errno != EROFS) throw Failure{describeError(path_, errno)};
    fd_ = FileDescriptor();
  }

 private:
  RecordFile(const std::string& path, FileDescriptor fd, const LinePoller::Waiter& wait)
      : path_(path), fd_(std::move(fd)), wait_(wait) {
    lastFlush_ = steady_clock::now();
  }

  // Cuts what reached the file back to its last whole row. A FIFO or a device cannot be
  // cut; what went to them has gone.
  void keepWholeRows(std::size_t done) {
    const std::size_t newline = std::string_view(pending_.data(), done).rfind('\n');
    const std::size_t whole = newline == std::string_view::npos ? 0 : newline + 1;
    if (whole < done && ::ftruncate(fd_.get(), static_cast<off_t>(size_ + whole)) != 0) {
      // Nothing more to do: the fault is told by the caller.
    }
    size_ += whole;
    pending_.clear();
  }

  std::string path_;
  FileDescriptor fd_;
  LinePoller::Waiter wait_;  // while a FIFO's reader is slow
  std::string pending_;
  std::size_t size_ = 0;  // bytes in the file
  steady_clock::time_point lastFlush_;
};

// A name as one word of a dump: every white space, which would end it, made '_'. Letters of
// any script stay: sigrok and GTKWave read UTF-8 names back as they are.
std::string vcdWord(std::string_view text) {
  std::string word = escapeControls(text);
  for (char& c : word)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  return word;
}

// Each line's code in the dump: a letter, a to x.
char code(int line) { return static_cast<char>('a' + line); }

std::string vcdHeader(const RigCard& card, const std::vector<int>& lines, uint32_t levels, const std::string& started) {
  const time_t now = std::time(nullptr);
  char date[64];
  struct tm local {};
  // localtime_r: the Python package records on threads of its own.
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", ::localtime_r(&now, &local));
  const std::string& cardName = card.card->identity().name;
  std::string text = format("$date\n  %s\n$end\n$version\n  %s %s\n$end\n$comment\n  started %s on card %d\n$end\n"
                            "$timescale 1 us $end\n", date, kProgram, QUENNET_VERSION, started.c_str(), card.number);
  text += "$scope module " + (cardName.empty() ? "card_" + std::to_string(card.number) : vcdWord(cardName)) + " $end\n";
  // Inputs and outputs apart, so that an output and an input of like names cannot be mixed up.
  for (const bool outputs : {false, true}) {
    text += outputs ? "$scope module outputs $end\n" : "$scope module inputs $end\n";
    for (const int line : lines) {
      if ((line >= kFirstOutput) != outputs) continue;
      const std::string& name = card.names[static_cast<std::size_t>(line)];
      text += format("$var wire 1 %c ", code(line)) + lineId(line) + (name.empty() ? "" : "_" + vcdWord(name)) + " $end\n";
      // The name as it was written, where a word of the dump cannot hold it.
      if (vcdWord(name) != name && name.find("$end") == std::string::npos)
        text += "$comment " + lineId(line) + ": " + name + " $end\n";
    }
    text += "$upscope $end\n";
  }
  text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (const int line : lines) text += format("%u%c\n", levels >> line & 1, code(line));
  return text + "$end\n";
}

void addVcdChange(std::string& text, long long micros, const std::vector<int>& lines, uint32_t before, uint32_t after) {
  text += "#" + std::to_string(micros) + "\n";
  for (const int line : lines)
    if ((before ^ after) >> line & 1) text += format("%u%c\n", after >> line & 1, code(line));
}

// A header field as a spreadsheet shows it and never runs it: a leading character that
// would start a formula gets a quote before it; quoted when it holds a quote or comma.
std::string csvField(const std::string& text) {
  std::string field = text;
  if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos)
    field.insert(field.begin(), '\'');
  if (field.find_first_of("\",") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csvHeader(const RigCard& card, const std::vector<int>& lines) {
  std::string text = "time,datetime";
  for (const int line : lines) {
    const std::string& name = card.names[static_cast<std::size_t>(line)];
    text += ',';
    text += csvField(name.empty() ? lineId(line) : name);
  }
  return text + '\n';
}

void addCsvRow(std::string& text, long long micros, const std::string& at, const std::vector<int>& lines,
               uint32_t levels) {
  text += format("%lld.%06lld,", micros / 1000000, micros % 1000000);
  text += at;
  for (const int line : lines) text += levels >> line & 1 ? ",1" : ",0";
  text += '\n';
}

}  // namespace

bool recordsVcd(const std::string& path) {
  std::string tail = path.size() > 4 ? path.substr(path.size() - 4) : "";
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  if (tail != ".vcd" && tail != ".csv") throw UsageError{"'" + path + "': record writes a file named *.vcd or *.csv"};
  return tail == ".vcd";
}

void recordLines(const RigCard& card, const Recording& config, const LinePoller::Waiter& wait) {
  const bool vcd = recordsVcd(config.path);
  const uint32_t recorded = config.lines & kAllLines;
  std::vector<int> lines;
  for (int line = 0; line < kLines; ++line)
    if (recorded >> line & 1) lines.push_back(line);

  std::optional<RecordFile> opened = RecordFile::open(config.path, config.force, wait);
  if (!opened) return;  // stopped before a reader came: nothing to record
  RecordFile& file = *opened;
  LinePoller poller(card, config.interval, config.duration, wait);
  const auto start = poller.first().at;
  const auto startWall = poller.first().wall;
  // Times since the start, in microseconds, never the same twice: two readings are an
  // interval apart. The time of day of each is the start's plus as much.
  long long micros = 0;
  auto timeOf = [&](steady_clock::time_point at) {
    micros = std::max(micros + 1, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(at - start).count()));
    return micros;
  };
  auto wallOf = [&](long long since) {
    return isoTime(startWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(since)), config.utc);
  };
  uint32_t last = poller.first().lines;
  if (vcd) {
    file.pending() = vcdHeader(card, lines, last, isoTime(startWall, config.utc));
  } else {
    file.pending() = csvHeader(card, lines);
    addCsvRow(file.pending(), 0, wallOf(0), lines, last);
  }
  file.flush();

  // The end, whatever ends the recording: the last row (CSV) or the end time (a dump, so that
  // a viewer shows the last level's length), and every change seen before it.
  auto finish = [&] {
    const long long end = timeOf(steady_clock::now());
    if (vcd) file.pending().append("#").append(std::to_string(end)).append("\n");
    else addCsvRow(file.pending(), end, wallOf(end), lines, last);
    file.close();
  };
  LinePoller::Reading reading;
  for (;;) {
    bool more = false;
    try {
      more = poller.next(reading);
    } catch (const Failure&) {
      // The card went: what was seen of it is kept, and the file ends as any other.
      try {
        finish();
      } catch (const Failure& fault) {
        say(fault.what());
      }
      throw;
    }
    if (!more) break;
    if ((reading.lines ^ last) & recorded) {
      const long long at = timeOf(reading.at);
      if (vcd) addVcdChange(file.pending(), at, lines, last, reading.lines);
      else addCsvRow(file.pending(), at, wallOf(at), lines, reading.lines);
    }
    last = reading.lines;
    file.flushIfDue(reading.at);
  }
  finish();
}


}  // namespace quennet::cli
