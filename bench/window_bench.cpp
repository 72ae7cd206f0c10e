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
#include "input_latency.h"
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

void InputLatency(benchmark::State &state)
{
    measureInputLatency(state, inBoxes[0], SteadyInputs, [](uint32_t v) { card->setInputs(v); });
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
