// The window on the real driver library and a real bank, under the faults it must ride out:
// the bank replaced or spoiled while a card is open, inputs that change on every tick, and
// closing in every state. The bank is arranged with the quennet tool, as a user would.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <Quennet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>

#include "MainUnit.h"
#include "bank.h"
#include "numbering.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1 // its quarantine holds freed memory, so resident size says nothing here
#else
#define UNDER_ASAN 0
#endif

namespace {

constexpr uint32_t InputRegister = 4;

QPushButton *go(QWidget &w) { return w.findChild<QPushButton *>("GoButton"); }
QComboBox *combo(QWidget &w) { return w.findChild<QComboBox *>("CardCombo"); }

// The word a row of boxes shows: bit k set when the box captioned k is checked.
uint32_t shown(QWidget &w, const char *groupName)
{
    uint32_t word = 0;
    for (QCheckBox *box : w.findChild<QGroupBox *>(groupName)->findChildren<QCheckBox *>())
        if (box->isChecked())
            word |= 1u << box->text().toInt();
    return word;
}

QCheckBox *outputBox(QWidget &w, int k)
{
    for (QCheckBox *box : w.findChild<QGroupBox *>("OutGroup")->findChildren<QCheckBox *>())
        if (box->text() == QString::number(k))
            return box;
    return nullptr;
}

long residentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const auto match = QRegularExpression(R"(VmRSS:\s+(\d+) kB)").match(status.readAll());
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

// How many times this process has the file with this inode mapped.
int mappings(ino_t inode)
{
    QFile maps("/proc/self/maps");
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (const QList<QByteArray> fields = line.simplified().split(' ');
            fields.size() > 5 && fields[4].toULongLong() == inode)
            ++count;
    return count;
}

ino_t inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

QList<QMessageBox *> openReports()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes << box;
    return boxes;
}

// Counts every report that comes on screen while it lives. With onReport set, runs it when
// the first report shows and closes the report holdMs later; otherwise closes at once.
class ReportCounter
{
public:
    explicit ReportCounter(std::function<void()> onReport = {}, int holdMs = 0)
        : action(std::move(onReport)), hold(holdMs)
    {
        timer.callOnTimeout([this] { look(); });
        timer.start(5);
    }
    int seen = 0;

private:
    void look()
    {
        for (QMessageBox *box : openReports()) {
            if (!box->property("counted").isValid()) {
                box->setProperty("counted", true);
                ++seen;
                if (action)
                    std::exchange(action, {})();
                QTimer::singleShot(hold, box, [box] { box->done(QMessageBox::Ok); });
            }
        }
    }
    std::function<void()> action;
    int hold;
    QTimer timer;
};

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { QTRY_VERIFY(openReports().isEmpty()); }

    void bankReplacedWhileOpen_data();
    void bankReplacedWhileOpen();
    void bankSpoiledWhileOpen_data();
    void bankSpoiledWhileOpen();
    void clickOnCardGoneIsRefused();
    void inputFloodByTicks();
    void inputFloodInRealTime();
    void closingWritesNothing_data();
    void closingWritesNothing();

private:
    QString quennet(const QStringList &args);
    uint64_t stat(int card, const char *counter);
    std::unique_ptr<TMainForm> openCard(int item);
    static void settle();

    std::unique_ptr<QTemporaryDir> dir;
    QString bank;
};

void TestFaults::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    bank = dir->filePath("bank");
    qputenv("QUENNET_BANK", bank.toLocal8Bit());
    quennet::lookAgain(); // a card of the last test's bank is no card of this one
}

// Runs the quennet tool on the test's bank and returns what it printed; fails the test when
// the tool fails.
QString TestFaults::quennet(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral(QUENNET_TOOL), args);
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0) {
        QTest::qFail(qPrintable("quennet " + args.join(' ') + ": " + tool.readAllStandardError()),
                     __FILE__, __LINE__);
        return {};
    }
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}

// A counter of `quennet sim stats`: "reads" or "writes".
uint64_t TestFaults::stat(int card, const char *counter)
{
    const QString stats = quennet({"sim", "stats", QString::number(card)});
    const auto match = QRegularExpression(QStringLiteral("%1=(\\d+)").arg(counter)).match(stats);
    return match.hasMatch() ? match.captured(1).toULongLong() : ~uint64_t{0};
}

// A shown window with list entry `item` opened through "Go".
std::unique_ptr<TMainForm> TestFaults::openCard(int item)
{
    settle();
    auto w = std::make_unique<TMainForm>();
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    combo(*w)->setCurrentIndex(item);
    QTest::mouseClick(go(*w), Qt::LeftButton);
    return w;
}

// The library looks at the bank path again only every 100 ms, and the previous test's bank
// may still be what it sees: wait until this test's bank is the one in use.
void TestFaults::settle()
{
    QTest::qWait(150);
}

void TestFaults::bankReplacedWhileOpen_data()
{
    QTest::addColumn<QStringList>("newCards"); // quennet sim add arguments, one card each

    QTest::newRow("the same names again") << QStringList{"Rig-A", "Rig-B"};
    QTest::newRow("another model under its number") << QStringList{"Rig-A", "--id 0x0A20 Rig-B"};
    QTest::newRow("fewer cards") << QStringList{"Rig-A"};
    QTest::newRow("no bank") << QStringList{};
}

// The opened card is the card of the bank that was there: a new bank under the same path is
// never read or written by the window, whatever it holds; the old file put back is the card.
void TestFaults::bankReplacedWhileOpen()
{
    QFETCH(QStringList, newCards);
    quennet({"sim", "add", "Rig-A"});
    quennet({"sim", "add", "Rig-B"});
    quennet({"write", "1", "4", "0x0F0"});
    quennet({"write", "1", "0", "0x003"});
    auto w = openCard(1);
    QVERIFY(w);
    QCOMPARE(shown(*w, "InGroup"), 0x0F0u);
    const QString kept = dir->filePath("kept");
    QCOMPARE(::link(bank.toLocal8Bit().constData(), kept.toLocal8Bit().constData()), 0);

    ReportCounter reports;
    quennet({"sim", "reset"});
    for (const QString &card : newCards)
        quennet(QStringList{"sim", "add"} + card.split(' '));
    if (newCards.size() > 1)
        quennet({"write", "1", "4", "0xA5A"});

    // Once the library has looked at the bank again, the card is gone: the boxes show 0.
    QTRY_COMPARE(shown(*w, "InGroup"), 0u);
    QCOMPARE(RelInPortL(1, InputRegister), 0u);
    QTest::qWait(300);
    QCOMPARE(shown(*w, "InGroup"), 0u);
    QCOMPARE(shown(*w, "OutGroup"), 0u); // the output row shows the card too
    // Within about a second the window asks, and greys the rows rather than show all off.
    QTRY_COMPARE(w->windowTitle(), "Tarnvel Switchbox - card 1 cannot be reached");
    QVERIFY(!w->findChild<QGroupBox *>("InGroup")->isEnabled());
    QVERIFY(!w->findChild<QGroupBox *>("OutGroup")->isEnabled());
    if (newCards.size() > 1) {
        QCOMPARE(stat(1, "reads"), 0u);  // the window never touched the new card
        QCOMPARE(stat(1, "writes"), 1u); // the tool's, on the input register
    }

    // The very file back in place is the card again, and nothing was written to it.
    QVERIFY(QFile::remove(bank) || newCards.isEmpty());
    QCOMPARE(::rename(kept.toLocal8Bit().constData(), bank.toLocal8Bit().constData()), 0);
    quennet({"write", "1", "4", "0x801"});
    QTRY_COMPARE(shown(*w, "InGroup"), 0x801u);
    QCOMPARE(quennet({"read", "1", "0"}), "0x00000003");
    QCOMPARE(reports.seen, 0);
    QCOMPARE(shown(*w, "OutGroup"), 0x003u); // its outputs again
    QTRY_COMPARE(w->windowTitle(), "Tarnvel Switchbox");
    QVERIFY(w->findChild<QGroupBox *>("InGroup")->isEnabled());
    QVERIFY(w->findChild<QGroupBox *>("OutGroup")->isEnabled());
}

void TestFaults::bankSpoiledWhileOpen_data()
{
    QTest::addColumn<QString>("spoil"); // what takes the bank's place

    QTest::newRow("folder") << "folder";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("truncated file") << "truncated";
    QTest::newRow("garbage of the right size") << "garbage";
}

void TestFaults::bankSpoiledWhileOpen()
{
    QFETCH(QString, spoil);
    quennet({"sim", "add", "Rig A"});
    quennet({"write", "0", "4", "0x0F0"});
    auto w = openCard(0);
    QVERIFY(w);
    QCOMPARE(shown(*w, "InGroup"), 0x0F0u);

    // The good bank is moved aside and the bad thing renamed into its place, as a careless
    // script would do; the running window keeps its mapping of the old file meanwhile.
    ReportCounter reports;
    const QString kept = dir->filePath("kept");
    QVERIFY(QFile::rename(bank, kept));
    if (spoil == "folder") {
        QVERIFY(QDir().mkdir(bank));
    } else {
        QByteArray bytes;
        QFile good(kept);
        QVERIFY(good.open(QIODevice::ReadOnly));
        if (spoil == "truncated")
            bytes = good.read(good.size() / 2);
        else if (spoil == "garbage")
            bytes = QByteArray(good.size(), '\xA5');
        QFile bad(dir->filePath("bad"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        QCOMPARE(bad.write(bytes), bytes.size());
        bad.close();
        QVERIFY(QFile::rename(bad.fileName(), bank));
    }

    // No card for the library, so the boxes show 0 while it lasts; nothing is reported.
    QTRY_COMPARE(shown(*w, "InGroup"), 0u);
    QCOMPARE(RelInPortL(0, InputRegister), 0u);
    QTest::qWait(300);
    QCOMPARE(shown(*w, "InGroup"), 0u);
    QCOMPARE(reports.seen, 0);

    // The good bank back in place: followed again, and nothing was written to it.
    if (spoil == "folder")
        QVERIFY(QDir().rmdir(bank));
    else
        QVERIFY(QFile::remove(bank));
    QVERIFY(QFile::rename(kept, bank));
    quennet({"write", "0", "4", "0x00F"});
    QTRY_COMPARE(shown(*w, "InGroup"), 0x00Fu);
    QCOMPARE(stat(0, "writes"), 2u); // both ours, on the input register
    QCOMPARE(reports.seen, 0);
    // The same file back again is not mapped a second time: a bank that keeps going and
    // coming back must not grow the process.
    QCOMPARE(mappings(inodeOf(bank)), 1);
}

// A click on a card that has left with its bank, before the window has noticed (it asks once
// a second, then greys the rows): the library refuses the write, the box goes back and the
// report says so; the card that took its number is not touched.
void TestFaults::clickOnCardGoneIsRefused()
{
    quennet({"sim", "add", "Rig A"});
    quennet({"write", "0", "0", "0x001"});
    auto w = openCard(0);
    QVERIFY(w);
    QCOMPARE(shown(*w, "OutGroup"), 0x001u);

    quennet({"sim", "reset"});
    quennet({"sim", "add", "New A"});
    QTRY_COMPARE(shown(*w, "OutGroup"), 0u); // gone: reads 0

    QString text;
    ReportCounter reports([&text] { text = openReports().value(0)->text(); });
    outputBox(*w, 2)->toggle(); // what a click does, also once the box may be greyed
    QTRY_COMPARE(reports.seen, 1);
    QCOMPARE(text, "Output 2 could not be switched on card 0");
    QCOMPARE(shown(*w, "OutGroup"), 0u);
    QCOMPARE(stat(0, "writes"), 0u);
    QCOMPARE(quennet({"read", "0", "0"}), "0x00000000");
}

// Every tick sees a different input word. Ticks are run directly here, so 2000 of them take
// a moment rather than 30 s; resident memory is compared after a warm-up.
void TestFaults::inputFloodByTicks()
{
    quennet({"sim", "add", "Rig A"});
    auto opened = quennet::Bank::open(bank.toStdString());
    QVERIFY(opened && *opened);
    quennet::CardRecord &card = (*opened)->card(0);
    auto w = openCard(0);
    QVERIFY(w);
    ReportCounter reports;

    // An odd step walks all 4096 words before repeating, so neighbours always differ.
    uint32_t word = 0;
    auto flood = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            word = (word + 0x9E5) & 0xFFF;
            quennet::writeRegister(card, InputRegister, word | 0xF000);
            w->ReadTimeTimer(nullptr);
            if (shown(*w, "InGroup") != word)
                return false;
            QCoreApplication::processEvents(); // paints the changed boxes
        }
        return true;
    };

    QVERIFY(flood(500));
    const long before = residentKiB();
    QVERIFY(flood(2000));
    const long after = residentKiB();
    qInfo("resident memory %ld KiB before, %ld KiB after 2000 changing ticks", before, after);
    if (!UNDER_ASAN)
        QVERIFY2(after - before <= 256, qPrintable(QString("grew by %1 KiB").arg(after - before)));
    QCOMPARE(reports.seen, 0);
    QCOMPARE(quennet::writeCount(card), 2500u); // only ours
    QCOMPARE(quennet({"read", "0", "0"}), "0x00000000");
}

// The same with the window's own timer, while a faster timer changes the inputs.
void TestFaults::inputFloodInRealTime()
{
    quennet({"sim", "add", "Rig A"});
    auto opened = quennet::Bank::open(bank.toStdString());
    QVERIFY(opened && *opened);
    quennet::CardRecord &card = (*opened)->card(0);
    auto w = openCard(0);
    QVERIFY(w);
    ReportCounter reports;

    uint32_t word = 0;
    int changes = 0;
    QTimer changer;
    changer.callOnTimeout([&] {
        word = (word + 0x9E5) & 0xFFF;
        quennet::writeRegister(card, InputRegister, word);
        ++changes;
    });
    changer.start(3);

    QTest::qWait(1000);
    const long before = residentKiB();
    const uint64_t readsBefore = quennet::readCount(card);
    QTest::qWait(4000);
    changer.stop();
    const long after = residentKiB();
    const uint64_t ticks = (quennet::readCount(card) - readsBefore) / 2; // inputs and outputs
    qInfo("resident memory %ld KiB before, %ld KiB after %llu ticks under %d changes", before,
          after, static_cast<unsigned long long>(ticks), changes);

    QVERIFY2(ticks >= 100, qPrintable(QString("only %1 ticks in 4 s").arg(ticks)));
    QTRY_COMPARE(shown(*w, "InGroup"), word);
    if (!UNDER_ASAN)
        QVERIFY2(after - before <= 256, qPrintable(QString("grew by %1 KiB").arg(after - before)));
    QCOMPARE(reports.seen, 0);
    QCOMPARE(quennet::writeCount(card), static_cast<uint64_t>(changes));
}

void TestFaults::closingWritesNothing_data()
{
    QTest::addColumn<bool>("opened");
    QTest::addColumn<bool>("clicked"); // output boxes clicked before closing
    QTest::addColumn<bool>("report");  // closed while a report is on screen

    QTest::newRow("before Go") << false << false << false;
    QTest::newRow("after Go") << true << false << false;
    QTest::newRow("after Go and clicks") << true << true << false;
    QTest::newRow("report before Go") << false << false << true;
    QTest::newRow("report after Go") << true << true << true;
}

void TestFaults::closingWritesNothing()
{
    QFETCH(bool, opened);
    QFETCH(bool, clicked);
    QFETCH(bool, report);
    quennet({"sim", "add", "Rig A"});
    quennet({"write", "0", "0", "0xFF000F12"});
    quennet({"write", "0", "4", "0x0F0"});

    settle();
    auto w = std::make_unique<TMainForm>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    if (opened) {
        QTest::mouseClick(go(*w), Qt::LeftButton);
        QCOMPARE(shown(*w, "InGroup"), 0x0F0u);
    }
    if (clicked) {
        for (int k : {0, 11}) {
            QCheckBox *box = outputBox(*w, k);
            QVERIFY(box);
            box->click();
        }
        QCOMPARE(quennet({"read", "0", "0"}), "0x00000713");
    }
    const uint64_t writes = stat(0, "writes");
    const QString output = quennet({"read", "0", "0"});

    if (report) {
        // The only report a user can bring up: an entry that names no card. After "Go" the
        // list and button are locked, so they are unlocked here to get one.
        combo(*w)->setEnabled(true);
        go(*w)->setEnabled(true);
        combo(*w)->setItemText(0, "Rig A @");
        TMainForm *window = w.get();
        ReportCounter reports([window] { QVERIFY(window->close()); }, 100);
        QTest::mouseClick(go(*w), Qt::LeftButton);
        QTRY_COMPARE(reports.seen, 1);
        QTRY_VERIFY(openReports().isEmpty());
        QVERIFY(!w->isVisible());
    } else {
        QVERIFY(w->close());
    }
    w.reset();
    QTest::qWait(50);

    QCOMPARE(stat(0, "writes"), writes);
    QCOMPARE(quennet({"read", "0", "0"}), output);
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
