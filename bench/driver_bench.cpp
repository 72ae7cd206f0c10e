// The library alone: one register read and one write on a simulated card, beside a plain
// 32-bit atomic load and store on the same mapping.
#include <benchmark/benchmark.h>

#include <atomic>

#include <Quennet.h>

#include "simcard.h"

namespace {

SimCard *card;

void AtomicLoad(benchmark::State &state)
{
    uint32_t &word = card->record().registers[quennet::kInputOffset / 4];
    for (auto _ : state)
        benchmark::DoNotOptimize(std::atomic_ref(word).load());
}

void LibraryRead(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RelInPortL(SimCard::number, quennet::kInputOffset));
}

void AtomicStore(benchmark::State &state)
{
    uint32_t &word = card->record().registers[quennet::kOutputOffset / 4];
    uint32_t v = 0;
    for (auto _ : state)
        std::atomic_ref(word).store(v++ & 0xFFF);
}

void LibraryWrite(benchmark::State &state)
{
    uint32_t v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(RelOutPortL(SimCard::number, quennet::kOutputOffset, v++ & 0xFFF));
}

BENCHMARK(AtomicLoad);
BENCHMARK(LibraryRead);
BENCHMARK(AtomicStore);
BENCHMARK(LibraryWrite);

} // namespace

int main(int argc, char **argv)
{
    SimCard bank;
    card = &bank;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
