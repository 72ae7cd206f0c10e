/*
 * Implements the scripted driver's C entry points over Fake::cards, and each call is logged before
 * anything else, so failing calls are counted too. card() bounds-checks a card number and word()
 * maps a byte offset to one of the eight registers. Tests set the Fake flags to make reads or
 * writes throw, fail or vanish.
 */
#include "fake_quennet.h"

#include <Quennet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

Fake::Card *card(int32_t n)
{
    return n >= 0 && size_t(n) < Fake::cards.size() ? &Fake::cards[n] : nullptr;
}

uint32_t *word(int32_t n, uint32_t offset)
{
    Fake::Card *c = card(n);
    // Only aligned offsets 0 to 28 map: offset 4 gives registers[1], while 6 or 32 give null,
    // which reads as 0 and writes as failure.
    return c && offset % 4 == 0 && offset < 32 ? &c->registers[offset / 4] : nullptr;
}

} // namespace

int Fake::calls(Call::Kind kind)
{
    return int(std::count_if(log.begin(), log.end(), [kind](const Call &c) { return c.kind == kind; }));
}

std::vector<uint32_t> Fake::writes()
{
    std::vector<uint32_t> values;
    for (const Call &c : log)
        if (c.kind == Call::Write && c.offset == 0)
            values.push_back(c.value);
    return values;
}

// The test driver throws to stand for a failure deep in a handler; the window's guard must
// catch it before it reaches Qt.
extern "C" {

int32_t GetNumCards(void)
{
    Fake::log.push_back({Fake::Call::Count, 0, 0, 0});
    return Fake::count.value_or(int32_t(Fake::cards.size()));
}

uint32_t QueryCardInfo(int32_t n, uint32_t *deviceId, void *, uint32_t *nameSize, char *name)
{
    Fake::log.push_back({Fake::Call::Query, n, 0, nameSize ? *nameSize : 0});
    Fake::Card *c = card(n);
    if (!c || !deviceId || !nameSize || !name)
        return 0;
    if (c->throwOnQuery)
        throw std::runtime_error("card lost");
    *deviceId = c->deviceId;
    // Copies at most the caller's size, and adds a zero only if there is room: a 256-byte buffer
    // and a 256-byte name get no terminator, and *nameSize comes back 257.
    const uint32_t copied = std::min<uint32_t>(*nameSize, static_cast<uint32_t>(c->name.size()));
    std::memcpy(name, c->name.constData(), copied);
    if (copied < *nameSize)
        name[copied] = 0;
    *nameSize = c->nameSize.value_or(copied + 1);
    return c->result;
}

uint32_t RelInPortL(int32_t n, uint32_t offset)
{
    Fake::log.push_back({Fake::Call::Read, n, offset, 0});
    if (Fake::failReads)
        throw std::runtime_error("read failed");
    const uint32_t *w = word(n, offset);
    return w ? *w : 0;
}

uint32_t RelOutPortL(int32_t n, uint32_t offset, uint32_t value)
{
    Fake::log.push_back({Fake::Call::Write, n, offset, value});
    if (Fake::failWrites)
        throw std::runtime_error("write failed");
    uint32_t *w = word(n, offset);
    // A refused write is still logged, so writes() lists it.
    if (!w || Fake::refuseWrites)
        return 0;
    if (!Fake::dropWrites)
        *w = value;
    return 1;
}

} // extern "C"
