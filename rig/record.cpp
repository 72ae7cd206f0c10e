#include "record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "cli.h"
#include "posix.h"

namespace quennet::cli {
namespace {

using std::chrono::steady_clock;

// A crash loses at most a second; a steady stream of changes is written in large pieces.
constexpr auto kFlushEvery = std::chrono::seconds(1);
constexpr std::size_t kFlushBytes = 64 * 1024;

// Text waiting for the file. Only whole rows reach it, so a CSV file is valid after each
// write; the buffer keeps its capacity, so memory stays flat however long the recording.
class RecordFile {
 public:
  RecordFile(const std::string& path, bool force) : path_(path) {
    fd_ = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (force ? O_TRUNC : O_EXCL), 0666));
    if (!fd_ && errno == EEXIST) throw Failure{path + ": the file exists; --force overwrites it"};
    if (!fd_) throw Failure{describeError(path, errno)};
    lastFlush_ = steady_clock::now();
  }

  std::string& pending() { return pending_; }

  void flushIfDue(steady_clock::time_point now) {
    if (!pending_.empty() && (now - lastFlush_ >= kFlushEvery || pending_.size() >= kFlushBytes)) flush();
  }

  void flush() {
    if (const Result<void> written = writeAll(fd_.get(), pending_.data(), pending_.size(), path_); !written)
      throw Failure{written.fault() + "; what was written before is kept"};
    pending_.clear();
    lastFlush_ = steady_clock::now();
  }

  void close() {
    flush();
    if (::fsync(fd_.get()) != 0 && errno != EINVAL && errno != EROFS) throw Failure{describeError(path_, errno)};
    fd_ = FileDescriptor();
  }

 private:
  std::string path_;
  FileDescriptor fd_;
  std::string pending_;
  steady_clock::time_point lastFlush_;
};

std::string lineTitle(const RigCard& card, int line) {
  const std::string& name = card.names[static_cast<std::size_t>(line)];
  return name.empty() ? lineId(line) : name;
}

// A VCD identifier for each line: its name with each run of other characters than letters,
// digits and underscores made one underscore, or in0..out11 for a line without a name. The
// lines without a name keep theirs; a name that comes out as one taken gets a suffix.
std::array<std::string, kLines> wireNames(const RigCard& card) {
  std::array<std::string, kLines> wires;
  std::vector<std::string> taken;
  for (int line = 0; line < kLines; ++line)
    if (card.names[static_cast<std::size_t>(line)].empty()) taken.push_back(wires[static_cast<std::size_t>(line)] = lineId(line));
  for (int line = 0; line < kLines; ++line) {
    const std::string& name = card.names[static_cast<std::size_t>(line)];
    if (name.empty()) continue;
    std::string wire;
    for (const char c : name) {
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
      if (plain || c == '_') wire += c;
      else if (wire.empty() || wire.back() != '_') wire += '_';
    }
    if (std::isdigit(static_cast<unsigned char>(wire.front()))) wire.insert(wire.begin(), '_');
    std::string unique = wire;
    for (int suffix = 2; std::find(taken.begin(), taken.end(), unique) != taken.end(); ++suffix)
      unique = wire + "_" + std::to_string(suffix);
    taken.push_back(wires[static_cast<std::size_t>(line)] = unique);
  }
  return wires;
}

// Each line's code in the dump: a letter, a to x.
char code(int line) { return static_cast<char>('a' + line); }

std::string vcdHeader(const RigCard& card, uint32_t lines) {
  const time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", std::localtime(&now));
  std::string text = format("$date\n  %s\n$end\n$version\n  %s %s\n$end\n$timescale 1 us $end\n"
                            "$scope module card_%d $end\n", date, kProgram, QUENNET_VERSION, card.number);
  const auto wires = wireNames(card);
  for (int line = 0; line < kLines; ++line)
    text += format("$var wire 1 %c %s $end\n", code(line), wires[static_cast<std::size_t>(line)].c_str());
  text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (int line = 0; line < kLines; ++line) text += format("%u%c\n", lines >> line & 1, code(line));
  return text + "$end\n";
}

void addVcdChange(std::string& text, long long micros, uint32_t before, uint32_t after) {
  text += "#" + std::to_string(micros) + "\n";
  for (int line = 0; line < kLines; ++line)
    if ((before ^ after) >> line & 1) text += format("%u%c\n", after >> line & 1, code(line));
}

// A CSV field: quoted when it holds a quote (a name holds no comma or line break).
std::string csvField(const std::string& text) {
  if (text.find('"') == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void addCsvRow(std::string& text, long long micros, uint32_t lines) {
  text += format("%lld.%06lld", micros / 1000000, micros % 1000000);
  for (int line = 0; line < kLines; ++line) text += lines >> line & 1 ? ",1" : ",0";
  text += '\n';
}

}  // namespace

bool recordsVcd(const std::string& path) {
  std::string tail = path.size() > 4 ? path.substr(path.size() - 4) : "";
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  if (tail != ".vcd" && tail != ".csv") throw UsageError{"'" + path + "': record writes a file named *.vcd or *.csv"};
  return tail == ".vcd";
}

void recordLines(const RigCard& card, const Recording& recording, const LinePoller::Waiter& wait) {
  const bool vcd = recordsVcd(recording.path);
  RecordFile file(recording.path, recording.force);
  LinePoller poller(card, recording.interval, recording.seconds, wait);
  const auto start = poller.first().at;
  uint32_t last = poller.first().lines;
  if (vcd) {
    file.pending() = vcdHeader(card, last);
  } else {
    file.pending() = "time";
    for (int line = 0; line < kLines; ++line) {
      file.pending() += ',';
      file.pending() += csvField(lineTitle(card, line));
    }
    file.pending() += '\n';
    addCsvRow(file.pending(), 0, last);
  }
  file.flush();

  LinePoller::Reading reading;
  long long micros = 0;
  while (poller.next(reading)) {
    if (reading.lines != last) {
      // Microseconds since the start, never the same twice: two readings are an interval apart.
      micros = std::max(micros + 1, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(reading.at - start).count()));
      if (vcd) addVcdChange(file.pending(), micros, last, reading.lines);
      else addCsvRow(file.pending(), micros, reading.lines);
      last = reading.lines;
    }
    file.flushIfDue(reading.at);
  }
  // The dump ends at the time it was stopped, so a viewer shows the last level's length.
  if (vcd)
    file.pending() += "#" + std::to_string(std::max(micros + 1, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start).count()))) + "\n";
  file.close();
}

}  // namespace quennet::cli
