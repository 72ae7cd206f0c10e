#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

// A test driver linked in place of the library: the cards it reports are scripted, and every
// call is logged so that tests can count reads and see each write.
namespace Fake {

struct Card
{
    uint32_t result = 1; // what QueryCardInfo returns
    uint32_t deviceId = 0x0FC0;
    QByteArray name; // copied into the buffer, as much as fits, with a zero if there is room
    std::optional<uint32_t> nameSize; // *nameSize as returned; unset: bytes copied plus one
    uint32_t registers[8] = {};
    bool throwOnQuery = false;
};

struct Call
{
    enum Kind { Count, Query, Read, Write } kind;
    int32_t card;
    uint32_t offset;
    uint32_t value;
};

inline std::vector<Card> cards;
inline std::optional<int32_t> count; // GetNumCards; unset: cards.size()
inline std::vector<Call> log;
inline bool failReads = false;  // RelInPortL throws
inline bool failWrites = false; // RelOutPortL throws
inline bool refuseWrites = false; // RelOutPortL returns 0 and writes nothing, as for a card gone
inline bool dropWrites = false; // RelOutPortL returns 1 and writes nothing, as a device refusing later

inline void reset()
{
    cards.clear();
    count.reset();
    log.clear();
    failReads = failWrites = refuseWrites = dropWrites = false;
}

int calls(Call::Kind kind);
std::vector<uint32_t> writes(); // the values written to offset 0, in order

} // namespace Fake
