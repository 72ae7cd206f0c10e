// Edges: which watched lines changed from one reading of a card's lines to the next, and
// which way. quennet monitor prints them; the Python package yields and waits for them.
#pragma once

#include <cstdint>
#include <vector>

#include "rig.h"

namespace quennet::cli {

struct Edge {
  int line = 0;  // 0 to 23, as lineId names it
  bool rising = false;
};

enum class EdgeKinds { kRising, kFalling, kBoth };

class EdgeFinder {
 public:
  EdgeFinder(uint32_t first, uint32_t watched, EdgeKinds kinds = EdgeKinds::kBoth)
      : last_(first), watched_(watched & kAllLines), kinds_(kinds) {}

  // The edges from the last reading to this one, lowest line first.
  std::vector<Edge> next(uint32_t lines) {
    std::vector<Edge> edges;
    const uint32_t changed = (lines ^ last_) & watched_;
    last_ = lines;
    for (int line = 0; changed >> line; ++line) {
      if (!(changed >> line & 1)) continue;
      const bool rising = lines >> line & 1;
      if (kinds_ == EdgeKinds::kBoth || rising == (kinds_ == EdgeKinds::kRising)) edges.push_back({line, rising});
    }
    return edges;
  }

 private:
  uint32_t last_;
  uint32_t watched_;
  EdgeKinds kinds_;
};

}  // namespace quennet::cli
