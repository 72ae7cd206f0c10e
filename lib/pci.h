// Real boards on the PCI bus: discovery through sysfs of the models in the board table, and
// register access through the board's resourceN file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card.h"
#include "posix.h"
#include "table.h"

namespace quennet {

// A board found on the bus. Its registers stay open for the life of the board.
class Board final : public Card {
 public:
  Board(std::string address, const BoardModel& model);
  Board(Board&& other) noexcept;
  Board& operator=(Board&&) = delete;
  Board(const Board&) = delete;
  ~Board() override;

  // Opens the board's BAR at root/bus/pci/devices/ADDRESS; on failure fault() says why.
  void open(const std::string& root, const BoardModel& model);

  const std::string& address() const { return address_; }
  const std::string& name() const { return name_; }  // the table's name, then the address
  uint32_t deviceId() const { return deviceId_; }
  bool isOpen() const { return words_ || io_; }
  // Why the board cannot be opened and what to do about it; empty when it is open.
  const std::string& fault() const { return fault_; }

  CardDescription describe() const override;
  // A board that is not open reads 0 and writes nothing.
  uint32_t read(uint32_t offset) override;
  [[nodiscard]] bool write(uint32_t offset, uint32_t value) override;

 private:
  std::string address_;
  std::string name_;
  uint32_t deviceId_;
  std::string fault_;
  FileDescriptor io_;                    // an I/O BAR, read and written through its file
  off_t ioBase_ = 0;                     // where register 0 is in that file
  Mapping memory_;                       // a memory BAR, mapped
  volatile uint32_t* words_ = nullptr;  // register 0 in the mapping
};

// $QUENNET_SYSFS, else /sys.
std::string sysfsRoot();

// The boards of the table's models under root, in PCI address order, each opened.
std::vector<Board> findBoards(const std::string& root, const BoardTable& table);

// The kind of card that boards are, found once per process.
extern const CardKind pciKind;

}  // namespace quennet
