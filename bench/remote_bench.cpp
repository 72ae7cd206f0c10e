// The window on a remote card: input change on the device to checked box, over loopback.
// The device is bench_device.h's bare libmodbus server in this process, so the figure is the
// library's polling, the window's tick and the network, not a device's own delay.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QTest>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MainUnit.h"
#include "bench_device.h"
#include "input_latency.h"

namespace {

constexpr uint32_t SteadyInputs = 0x0A5;
BenchDevice *device;
QCheckBox *input0;

void RemoteInputLatency(benchmark::State &state)
{
    measureInputLatency(state, input0, SteadyInputs, [](uint32_t v) { device->setInputs(v); });
}

BENCHMARK(RemoteInputLatency)->Arg(600)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1"); // the event dispatcher the program chooses
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    char folder[] = "/tmp/switchbox-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string table = std::string(folder) + "/cards.conf";
    BenchDevice bench;
    device = &bench;
    bench.setInputs(SteadyInputs);
    std::ofstream(table) << "modbus:127.0.0.1:" << bench.port() << "  1  0x0FC0  Bench remote\n";
    // The remote card is card 0: no boards, no simulated cards.
    setenv("QUENNET_CONFIG", table.c_str(), 1);
    setenv("QUENNET_SYSFS", folder, 1);
    setenv("QUENNET_BANK", (std::string(folder) + "/no-bank").c_str(), 1);

    QApplication app(argc, argv);
    TMainForm window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    window.findChild<QPushButton *>("GoButton")->click();
    for (QCheckBox *box : window.findChild<QGroupBox *>("InGroup")->findChildren<QCheckBox *>())
        if (box->text() == QLatin1String("0"))
            input0 = box;
    if (!input0)
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
