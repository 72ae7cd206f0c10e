// Real boards on the PCI bus: the administrator's table of board models, discovery through
// sysfs, and register access through the board's resourceN file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quennet {

// One line of the table: which PCI devices are boards, and where their registers are.
struct BoardModel {
  uint16_t vendor = 0;
  uint16_t device = 0;
  int bar = 0;
  uint64_t offset = 0;  // byte of register 0 inside the BAR
  uint32_t deviceId = 0;
  std::string name;
};

struct BoardTable {
  std::vector<BoardModel> models;
  std::vector<std::string> faults;  // "PATH:LINE: bad BAR 'x'", one for each line skipped
};

// Parses the text of a table; path only names the lines in faults.
BoardTable parseBoardTable(std::string_view text, const std::string& path);

// A board found on the bus. Its registers stay open for the life of the board.
class Board {
 public:
  Board(std::string address, const BoardModel& model);
  Board(Board&& other) noexcept;
  Board& operator=(Board&&) = delete;
  Board(const Board&) = delete;
  ~Board();

  // Opens the board's BAR at root/bus/pci/devices/ADDRESS; on failure fault() says why.
  void open(const std::string& root, const BoardModel& model);

  const std::string& address() const { return address_; }
  const std::string& name() const { return name_; }  // the table's name, then the address
  uint32_t deviceId() const { return deviceId_; }
  bool isOpen() const { return words_ || fd_ >= 0; }
  // Why the board cannot be opened and what to do about it; empty when it is open.
  const std::string& fault() const { return fault_; }

  // Offset must be a register offset; a board that is not open reads 0 and writes nothing.
  uint32_t read(uint32_t offset) const;
  bool write(uint32_t offset, uint32_t value) const;

 private:
  std::string address_;
  std::string name_;
  uint32_t deviceId_;
  std::string fault_;
  int fd_ = -1;                          // an I/O BAR, read and written through its file
  off_t ioBase_ = 0;                     // where register 0 is in that file
  void* mapping_ = nullptr;              // a memory BAR, mapped
  std::size_t mappingLength_ = 0;
  volatile uint32_t* words_ = nullptr;  // register 0 in the mapping
};

struct Boards {
  std::vector<Board> boards;             // in PCI address order
  std::vector<std::string> tableFaults;  // lines skipped
  std::string tableError;                // the table is there (or was named) but cannot be read
};

// $QUENNET_SYSFS, else /sys; $QUENNET_CONFIG, else /etc/quennet/cards.conf.
std::string sysfsRoot();
std::string boardTablePath(bool* named = nullptr);

// Reads the table at tablePath and looks for its models under root. A missing table is no
// boards, and no error unless named is set.
Boards findBoards(const std::string& root, const std::string& tablePath, bool named);

}  // namespace quennet
