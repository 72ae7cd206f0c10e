// The window's handlers on an offscreen screen, over a simulated card and the real library.
// A tick or a click is timed with the pass that delivers the repaints it asked for, beside a
// floor that does only what it must: the one library call, and the same pass.
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <Quennet.h>

#include "MainUnit.h"
#include "simcard.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t SteadyInputs = 0x0A5;

SimCard *card;
QList<QCheckBox *> inBoxes, outBoxes;
QCheckBox *plainBox; // an unwired box of the same kind, for the click's floor

QList<QCheckBox *> row(QWidget &window, const char *group)
{
    auto boxes = window.findChild<QGroupBox *>(group)->findChildren<QCheckBox *>();
    std::sort(boxes.begin(), boxes.end(),
              [](QCheckBox *a, QCheckBox *b) { return a->text().toInt() < b->text().toInt(); });
    return boxes;
}

class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
} inPaints;

void deliverRepaints() { QCoreApplication::sendPostedEvents(); }

benchmark::Counter perIteration(double total)
{
    return benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

// Calls the tick handler as the timer does; the timer itself never fires here, since only
// posted events are delivered.
void tickBench(benchmark::State &state, TMainForm *form, uint32_t flip)
{
    uint32_t v = SteadyInputs;
    card->setInputs(v);
    if (form)
        form->ReadTimeTimer(nullptr);
    deliverRepaints();
    const uint64_t reads = card->reads();
    inPaints.paints = 0;
    for (auto _ : state) {
        v ^= flip;
        card->setInputs(v);
        if (form) {
            form->ReadTimeTimer(nullptr);
        } else {
            // What a tick needs: the inputs, and the outputs that other programs may switch.
            benchmark::DoNotOptimize(RelInPortL(SimCard::number, quennet::kInputOffset));
            benchmark::DoNotOptimize(RelInPortL(SimCard::number, quennet::kOutputOffset));
        }
        deliverRepaints();
    }
    state.counters["calls"] = perIteration(double(card->reads() - reads));
    state.counters["repaints"] = perIteration(inPaints.paints);
}

TMainForm *form;

void TickFloor(benchmark::State &state) { tickBench(state, nullptr, 0); }
void SteadyTick(benchmark::State &state) { tickBench(state, form, 0); }
void ChangingTick(benchmark::State &state) { tickBench(state, form, 0xFFF); }

void clickBench(benchmark::State &state, QCheckBox *box, bool floor)
{
    deliverRepaints();
    const uint64_t calls = card->reads() + card->writes();
    for (auto _ : state) {
        box->click();
        if (floor) {
            // What a click needs: the output word as it is now, and the word with one bit changed.
            const uint32_t v = RelInPortL(SimCard::number, quennet::kOutputOffset);
            RelOutPortL(SimCard::number, quennet::kOutputOffset, v ^ 1u << 5);
        }
        deliverRepaints();
    }
    state.counters["calls"] = perIteration(double(card->reads() + card->writes() - calls));
}

void ClickFloor(benchmark::State &state) { clickBench(state, plainBox, true); }
void OutputClick(benchmark::State &state) { clickBench(state, outBoxes[5], false); }

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// The running window on its own timer; another thread flips input 0 at random moments and
// notes when, and the box notes when it turned, then when it was painted. The next flip
// waits until the last one was painted, then for up to 20 ms more, so flips fall at every
// phase of the 15 ms tick.
void InputLatency(benchmark::State &state)
{
    const int changes = int(state.range(0));
    QCheckBox *box = inBoxes[0];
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
    card->setInputs(SteadyInputs);
    form->ReadTimeTimer(nullptr);
    deliverRepaints();

    for (auto _ : state) {
        std::thread writer([&] {
            std::mt19937 random(20240611);
            std::uniform_int_distribution<int> pause(0, 20'000);
            uint32_t v = SteadyInputs;
            for (int i = 0; i < changes && !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
                v ^= 1;
                writtenAt.store(Clock::now().time_since_epoch().count());
                card->setInputs(v);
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

BENCHMARK(TickFloor);
BENCHMARK(SteadyTick);
BENCHMARK(ChangingTick);
BENCHMARK(ClickFloor);
BENCHMARK(OutputClick);
BENCHMARK(InputLatency)->Arg(600)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1"); // the event dispatcher the program chooses
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    SimCard bank;
    card = &bank;
    card->setInputs(SteadyInputs);
    QApplication app(argc, argv);

    TMainForm window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    window.findChild<QPushButton *>("GoButton")->click();
    inBoxes = row(window, "InGroup");
    outBoxes = row(window, "OutGroup");
    if (inBoxes.size() != 12 || outBoxes.size() != 12)
        return 1;
    for (QCheckBox *box : inBoxes)
        box->installEventFilter(&inPaints);
    form = &window;

    QWidget plain;
    auto *group = new QGroupBox(QStringLiteral("FET Outputs"), &plain);
    auto *layout = new QHBoxLayout(group);
    layout->addWidget(plainBox = new QCheckBox(QStringLiteral("5")));
    plainBox->setFixedWidth(40);
    plain.resize(512, 249);
    plain.show();
    if (!QTest::qWaitForWindowExposed(&plain))
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
