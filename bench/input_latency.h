// Input change to checked box, measured on a running window: the window ticks on its own
// 15 ms timer; another thread changes input 0 at random moments and notes when, and the box
// notes when it turned, then when it was painted. The next change waits until the last one
// was painted, then for up to 20 ms more, so changes fall at every phase of the tick. Shared
// by the benchmarks of a simulated and of a remote card.
#pragma once

#include <QCheckBox>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// setInputs sets the card's input word as the outside world would, without the library.
inline void measureInputLatency(benchmark::State &state, QCheckBox *box, uint32_t steadyInputs,
                                const std::function<void(uint32_t)> &setInputs)
{
    using Clock = std::chrono::steady_clock;
    const int changes = int(state.range(0));
    std::atomic<int64_t> writtenAt{0};
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::vector<double> toggled, painted;
    bool paintDue = false;
    auto msSinceWrite = [&] {
        return double((Clock::now().time_since_epoch().count() - writtenAt.load())) / 1e6;
    };
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);

    class PaintWatch : public QObject
    {
    public:
        std::function<void()> onPaint;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                onPaint();
            return false;
        }
    } watch;
    QEventLoop loop;
    watch.onPaint = [&] {
        if (!paintDue)
            return;
        paintDue = false;
        painted.push_back(msSinceWrite());
        done.store(int(painted.size()));
        done.notify_one();
        if (int(painted.size()) == changes)
            loop.quit();
    };
    box->installEventFilter(&watch);
    auto connection = QObject::connect(box, &QCheckBox::toggled, [&] {
        toggled.push_back(msSinceWrite());
        paintDue = true;
    });
    QTimer::singleShot(120'000, &loop, &QEventLoop::quit);
    setInputs(steadyInputs);
    QTest::qWait(100); // the box shows the steady word before the first change

    for (auto _ : state) {
        std::thread writer([&] {
            std::mt19937 random(20240611);
            std::uniform_int_distribution<int> pause(0, 20'000);
            uint32_t v = steadyInputs;
            for (int i = 0; i < changes && !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
                v ^= 1;
                writtenAt.store(Clock::now().time_since_epoch().count());
                setInputs(v);
                for (int seen = done.load(); seen <= i && !stop; seen = done.load())
                    done.wait(seen); // sleeps, so the window's thread has the cores to itself
            }
        });
        loop.exec();
        stop = true;
        done.store(changes);
        done.notify_one();
        writer.join();
    }
    QObject::disconnect(connection);
    box->removeEventFilter(&watch);

    state.counters["changes"] = double(painted.size());
    state.counters["p50_ms"] = percentile(toggled, 0.50);
    state.counters["p99_ms"] = percentile(toggled, 0.99);
    state.counters["max_ms"] = percentile(toggled, 1.0);
    state.counters["paint_p50_ms"] = percentile(painted, 0.50);
    state.counters["paint_p99_ms"] = percentile(painted, 0.99);
}
