// One simulated card in a bank of its own, for the benchmarks. QUENNET_BANK points at it
// before the library first looks for a bank, so the library and the benchmark map the same
// file; the benchmark reads the card's counters and sets its inputs through that mapping.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bank.h"

class SimCard
{
public:
    SimCard()
    {
        char folder[] = "/tmp/switchbox-bench-XXXXXX";
        if (!mkdtemp(folder))
            throw std::runtime_error("no temporary folder");
        folder_ = folder;
        const std::string path = folder_ + "/bank";
        setenv("QUENNET_BANK", path.c_str(), 1);
        if (const auto index = quennet::addCard(path, quennet::kDefaultDeviceId, 0, "Bench card"); !index)
            throw std::runtime_error(index.fault());
        auto opened = quennet::Bank::open(path);
        if (opened)
            bank_ = std::move(*opened);
        if (!bank_)
            throw std::runtime_error("the bank did not open");
    }
    ~SimCard()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    static constexpr int32_t number = 0;
    quennet::CardRecord &record() const { return bank_->card(0); }
    uint64_t reads() const { return quennet::readCount(record()); }
    uint64_t writes() const { return quennet::writeCount(record()); }
    // What the card's inputs would do: a plain store, counted as no library call.
    void setInputs(uint32_t v) const
    {
        std::atomic_ref(record().registers[quennet::kInputOffset / 4]).store(v);
    }

private:
    std::string folder_;
    std::unique_ptr<quennet::Bank> bank_;
};
