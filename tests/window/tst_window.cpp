#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QMessageBox>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTextLayout>

#include <algorithm>
#include <memory>
#include <set>

#include "MainUnit.h"
#include "fake_quennet.h"

Q_DECLARE_METATYPE(std::vector<Fake::Card>)

namespace {

Fake::Card card(const char *name, uint32_t out = 0, uint32_t in = 0)
{
    Fake::Card c;
    c.name = name;
    c.registers[0] = out;
    c.registers[1] = in;
    return c;
}

QComboBox *combo(QWidget &w) { return w.findChild<QComboBox *>("CardCombo"); }
QPushButton *go(QWidget &w) { return w.findChild<QPushButton *>("GoButton"); }
QGroupBox *group(QWidget &w, const char *name) { return w.findChild<QGroupBox *>(name); }

QStringList entries(QWidget &w)
{
    QStringList items;
    for (int i = 0; i < combo(w)->count(); ++i)
        items << combo(w)->itemText(i);
    return items;
}

// The boxes of one row, box k at index k (found by caption, whatever their position).
QList<QCheckBox *> row(QWidget &w, const char *groupName)
{
    QList<QCheckBox *> boxes = group(w, groupName)->findChildren<QCheckBox *>();
    std::sort(boxes.begin(), boxes.end(),
              [](QCheckBox *a, QCheckBox *b) { return a->text().toInt() < b->text().toInt(); });
    return boxes;
}

QList<int> checked(const QList<QCheckBox *> &boxes)
{
    QList<int> on;
    for (QCheckBox *box : boxes)
        if (box->isChecked())
            on << box->text().toInt();
    return on;
}

QPoint indicatorCentre(QCheckBox *box)
{
    QStyleOptionButton option;
    option.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
}

// The texts a widget draws, as they reach the paint engine: what the user reads, which
// may differ from the widget's text.
class DrawnTexts : public QPaintDevice
{
public:
    static QStringList of(QWidget *widget)
    {
        DrawnTexts device;
        QPainter painter(&device);
        widget->render(&painter);
        return device.engine.texts;
    }

    QPaintEngine *paintEngine() const override { return &engine; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return 2000;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return 0;
        }
    }

private:
    struct Engine : QPaintEngine
    {
        QStringList texts;
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override { texts << item.text(); }
        Type type() const override { return User; }
    };
    mutable Engine engine;
};

// Watches for error reports while it lives: records each one, keeps it open for holdMs (so
// that the event loop runs beneath it) and then closes it.
class ReportWatcher
{
public:
    struct Report
    {
        QString title, text;
        QMessageBox::Icon icon;
    };

    explicit ReportWatcher(int holdMs = 0)
        : hold(holdMs)
    {
        clock.start();
        timer.callOnTimeout([this] { look(); });
        timer.start(5);
    }

    QList<Report> reports;
    qsizetype mostOpen = 0;

    static QList<QMessageBox *> open()
    {
        QList<QMessageBox *> boxes;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                boxes << box;
        return boxes;
    }

private:
    void look()
    {
        const QList<QMessageBox *> boxes = open();
        mostOpen = std::max(mostOpen, boxes.size());
        for (QMessageBox *box : boxes) {
            if (!box->property("seenAt").isValid()) {
                box->setProperty("seenAt", clock.elapsed());
                reports.append({box->windowTitle(), box->text(), box->icon()});
            }
            if (clock.elapsed() - box->property("seenAt").toLongLong() >= hold)
                box->done(QMessageBox::Ok);
        }
    }

    int hold;
    QElapsedTimer clock;
    QTimer timer;
};

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void init() { Fake::reset(); }
    void cleanup() { QTRY_VERIFY(ReportWatcher::open().isEmpty()); }

    void lastCharPos_data();
    void lastCharPos();
    void icon();

    void discovery_data();
    void discovery();
    void focusOnceShown_data();
    void focusOnceShown();
    void layoutFollowsWidth_data();
    void layoutFollowsWidth();
    void sizeStaysTheUsers_data();
    void sizeStaysTheUsers();
    void longNamesKeepTheirNumbers_data();
    void longNamesKeepTheirNumbers();
    void failureInDiscoveryIsReported();
    void listedNumberIsTheCard_data();
    void listedNumberIsTheCard();

    void openTakesCardNumber_data();
    void openTakesCardNumber();
    void goPressedByKey_data();
    void goPressedByKey();
    void reportLeavesWindowWorking();
    void rowsOfBoxes();
    void switching_data();
    void switching();
    void userToggleWritesOnce_data();
    void userToggleWritesOnce();
    void wholeCellTakesClick_data();
    void wholeCellTakesClick();
    void refusedWriteIsUndone_data();
    void refusedWriteIsUndone();
    void nonControlSender();

    void polling_data();
    void polling();
    void outputRowFollowsTheCard_data();
    void outputRowFollowsTheCard();
    void clickedBoxFollowsTheCardAfterwards();
    void steadyCardNoRepaint();
    void failingTickIsReportedAndPollingGoesOn();
    void failingTickUnderOpenReportIsDropped();
    void unreachableCardIsGreyed_data();
    void unreachableCardIsGreyed();
    void closingWritesNothing();
};

void TestWindow::lastCharPos_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<int>("position");

    QTest::newRow("last of several") << "a@b@c" << INT32_MAX << 4;
    QTest::newRow("first character") << "@abc" << INT32_MAX << 1;
    QTest::newRow("last character") << "abc@" << INT32_MAX << 4;
    QTest::newRow("none") << "abc" << INT32_MAX << 0;
    QTest::newRow("empty") << "" << INT32_MAX << 0;
    QTest::newRow("no length") << "@" << 0 << 0;
    QTest::newRow("cut before the last") << "a@b@c" << 3 << 2;
    QTest::newRow("cut on the last") << "a@b@c" << 4 << 4;
}

void TestWindow::lastCharPos()
{
    QFETCH(QString, text);
    QFETCH(int, maxLength);
    QFETCH(int, position);
    QCOMPARE(LastCharPos(u'@', text, maxLength), position);
}

void TestWindow::icon()
{
    Q_INIT_RESOURCE(switchbox);
    const QImage image = QImage(":/MAINICON").convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(32, 32));
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            colours.insert(image.pixel(x, y));
    QVERIFY(colours.size() <= 16);
    // The installed picture is the same one.
    QCOMPARE(QImage(ICON_PNG).convertToFormat(QImage::Format_ARGB32), image);
}

void TestWindow::discovery_data()
{
    QTest::addColumn<std::vector<Fake::Card>>("cards");
    QTest::addColumn<QStringList>("expected");

    auto other = card("Relay card");
    other.deviceId = 0x0A20;
    auto failed = card("Rig F");
    failed.result = 0;
    auto highBits = card("Rig H");
    highBits.deviceId = 0x10000FC0;
    auto anyNonzero = card("Rig N");
    anyNonzero.result = 0x80000000;
    auto size0 = card("Rig Z");
    size0.nameSize = 0;
    auto size1 = card("Rig Z");
    size1.nameSize = 1;
    auto full257 = card(QByteArray(256, 'x'));
    full257.nameSize = 257;
    auto full1000 = card(QByteArray(1000, 'y'));
    full1000.nameSize = 1000;

    const QString x256(256, u'x'), y256(256, u'y');
    QTest::newRow("no cards") << std::vector<Fake::Card>{} << QStringList{};
    QTest::newRow("cards 0 and 2 of the model")
        << std::vector{card("Rig A"), other, card("Rig C")} << QStringList{"Rig A @0", "Rig C @2"};
    QTest::newRow("failed query passed over")
        << std::vector{failed, card("Rig B")} << QStringList{"Rig B @1"};
    QTest::newRow("any nonzero result") << std::vector{anyNonzero} << QStringList{"Rig N @0"};
    QTest::newRow("id differs in high bits") << std::vector{highBits} << QStringList{};
    QTest::newRow("name size 0") << std::vector{size0} << QStringList{" @0"};
    QTest::newRow("name size 1") << std::vector{size1} << QStringList{" @0"};
    QTest::newRow("name size 257, buffer full") << std::vector{full257} << QStringList{x256 + " @0"};
    QTest::newRow("name size 1000, buffer full")
        << std::vector{full1000} << QStringList{y256 + " @0"};
    QTest::newRow("name with @")
        << std::vector{card("Lab @3 bench")} << QStringList{"Lab @3 bench @0"};
    QTest::newRow("UTF-8 name") << std::vector{card("Caf\xC3\xA9")} << QStringList{u"Café @0"_qs};
    QTest::newRow("Latin-1 name") << std::vector{card("Caf\xE9")} << QStringList{u"Café @0"_qs};
    QTest::newRow("not UTF-8 throughout: all Latin-1")
        << std::vector{card("\xC3\xA9 \xE9")} << QStringList{u"\u00C3\u00A9 \u00E9 @0"_qs};
    QTest::newRow("UTF-8 cut short at the end")
        << std::vector{card("Caf\xC3")} << QStringList{u"Caf\u00C3 @0"_qs};
    QTest::newRow("byte order mark kept") << std::vector{card("\xEF\xBB\xBFRig")}
                                          << QStringList{u"\uFEFFRig @0"_qs};
}

void TestWindow::discovery()
{
    QFETCH(std::vector<Fake::Card>, cards);
    QFETCH(QStringList, expected);
    Fake::cards = cards;

    TMainForm w;
    QCOMPARE(entries(w), expected);
    QCOMPARE(combo(w)->currentIndex(), expected.isEmpty() ? -1 : 0);
    QCOMPARE(go(w)->isEnabled(), !expected.isEmpty());
    // Each card queried once with the full buffer; nothing else asked of the library.
    QCOMPARE(Fake::calls(Fake::Call::Count), 1);
    QCOMPARE(Fake::calls(Fake::Call::Query), int(cards.size()));
    QCOMPARE(Fake::log.size(), cards.size() + 1);
    for (const Fake::Call &c : Fake::log)
        if (c.kind == Fake::Call::Query)
            QCOMPARE(c.value, 256u);
}

void TestWindow::focusOnceShown_data()
{
    QTest::addColumn<bool>("withCard");
    QTest::newRow("a card") << true;
    QTest::newRow("no card") << false;
}

void TestWindow::focusOnceShown()
{
    QFETCH(bool, withCard);
    if (withCard)
        Fake::cards = {card("Rig A")};
    Fake::count = withCard ? 1 : -1; // a negative count is no cards

    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(go(w)->isEnabled(), withCard);
    // Without a card the focus goes to the first control that takes it: the empty list,
    // which says why it is empty, with no item in it.
    QCOMPARE(QApplication::focusWidget(), withCard ? static_cast<QWidget *>(go(w)) : combo(w));
    QVERIFY(w.findChildren<QCheckBox *>().isEmpty());
    QCOMPARE(combo(w)->count(), withCard ? 1 : 0);
    QCOMPARE(combo(w)->currentIndex(), withCard ? 0 : -1);
    QCOMPARE(combo(w)->placeholderText(), "No card found"); // shown while nothing is selected
}

void TestWindow::layoutFollowsWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("as designed") << 512;
    QTest::newRow("wider") << 900;
    QTest::newRow("narrower") << 400;
}

void TestWindow::layoutFollowsWidth()
{
    QFETCH(int, width);
    Fake::cards = {card("Rig A")};
    TMainForm w;
    QCOMPARE(w.size(), QSize(512, 249));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.resize(width, 249);
    QTRY_COMPARE(w.width(), width);

    int top = 0;
    for (auto [name, height] : {std::pair{"GroupBox1", 45}, {"InGroup", 40}, {"OutGroup", 40}}) {
        QCOMPARE(group(w, name)->geometry(), QRect(0, top, width, height));
        top += height;
    }
    const QRect list = combo(w)->geometry();
    const QRect button = go(w)->geometry();
    QCOMPARE(button.size(), QSize(80, 21));
    QCOMPARE(button.top(), list.top());
    QCOMPARE(list.left(), 8);
    QCOMPARE(width - 1 - button.right(), 8); // "Go" keeps its distance to the right edge
    QCOMPARE(button.left() - list.right() - 1, 8);
    QCOMPARE(list.width(), width - 104); // the list takes all the rest
}

void TestWindow::sizeStaysTheUsers_data()
{
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<int>("width"); // the user's, before "Go"

    QTest::newRow("255-character name") << 255 << 512;
    QTest::newRow("narrowed") << 5 << 300;
    QTest::newRow("narrowed, 255-character name") << 255 << 300;
    QTest::newRow("widened, 255-character name") << 255 << 900;
}

// The window starts at its designed size whatever the names, and only the user resizes it:
// neither a long name nor the rows that "Go" builds make it grow.
void TestWindow::sizeStaysTheUsers()
{
    QFETCH(int, nameLength);
    QFETCH(int, width);
    Fake::cards = {card(QByteArray(nameLength, 'W'))};
    TMainForm w;
    QCOMPARE(w.size(), QSize(512, 249));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), QSize(512, 249));
    w.resize(width, 249);
    QTRY_COMPARE(w.width(), width);
    const QRect list = combo(w)->geometry();
    QCOMPARE(list.width(), width - 104); // the name is cut, "Go" stays in the window
    QCOMPARE(go(w)->geometry().right(), width - 9);

    QTest::mouseClick(go(w), Qt::LeftButton);
    QTRY_VERIFY(row(w, "OutGroup").constLast()->isVisible()); // laid out by the event loop
    QTest::qWait(20);
    QCOMPARE(w.size(), QSize(width, 249));
    QCOMPARE(combo(w)->geometry(), list);
    // The rows keep their 40 px cells side by side; a narrow window shows the left ones.
    for (const char *name : {"InGroup", "OutGroup"}) {
        const QRect inner = group(w, name)->contentsRect();
        const QList<QCheckBox *> boxes = row(w, name);
        for (int k = 0; k < 12; ++k)
            QCOMPARE(boxes[k]->geometry(), QRect(inner.left() + 40 * k, inner.top(), 40, inner.height()));
    }
}

void TestWindow::longNamesKeepTheirNumbers_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("as designed") << 512;
    QTest::newRow("narrowed") << 300;
    QTest::newRow("widened") << 900;
}

// Two 255-character names that differ only at their ends: the list shows each as
// "start…end @N", closed and in its popup, within the width it has; the items stay whole.
void TestWindow::longNamesKeepTheirNumbers()
{
    QFETCH(int, width);
    const QByteArray start = "Rig ", middle(245, 'W');
    Fake::cards = {card(start + middle + " end A"), card(start + middle + " end B"), card("Rig C")};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.resize(width, 249);
    QTRY_COMPARE(w.width(), width);
    QComboBox *list = combo(w);
    const QFontMetrics metrics = list->fontMetrics();
    const QStringList ends{" end A @0", " end B @1", "Rig C @2"};

    for (int i = 0; i < 3; ++i) {
        QCOMPARE(list->itemText(i), i < 2 ? start + middle + ends[i] : ends[i]);
        list->setCurrentIndex(i);
        QStyleOptionComboBox option;
        option.initFrom(list);
        const QRect field =
            list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list);
        const QString shown = DrawnTexts::of(list).join(QString());
        QVERIFY2(shown.startsWith("Rig ") && shown.endsWith(ends[i]), qPrintable(shown));
        QCOMPARE(shown.contains(u'\u2026'), i < 2); // a short name is shown whole
        QVERIFY2(metrics.horizontalAdvance(shown) <= field.width(), qPrintable(shown));
    }

    list->showPopup();
    QAbstractItemView *popup = list->view();
    QTRY_VERIFY(popup->isVisible());
    const QStringList shown = DrawnTexts::of(popup->viewport());
    QCOMPARE(shown.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(shown[i].startsWith("Rig ") && shown[i].endsWith(ends[i]), qPrintable(shown[i]));
        QVERIFY2(metrics.horizontalAdvance(shown[i]) <= popup->viewport()->width(), qPrintable(shown[i]));
    }
    list->hidePopup();
}

void TestWindow::failureInDiscoveryIsReported()
{
    auto lost = card("Rig L");
    lost.throwOnQuery = true;
    Fake::cards = {card("Rig A"), lost, card("Rig C")};

    ReportWatcher watcher;
    TMainForm w; // reported before the window is shown
    QTRY_COMPARE(watcher.reports.size(), 1);
    QCOMPARE(watcher.reports[0].title, QCoreApplication::applicationName());
    QCOMPARE(watcher.reports[0].text, "card lost");
    QCOMPARE(watcher.reports[0].icon, QMessageBox::Critical);

    // Discovery ends at the failing card; the window opens with what it found before.
    QCOMPARE(entries(w), QStringList{"Rig A @0"});
    QVERIFY(go(w)->isEnabled());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
}

void TestWindow::listedNumberIsTheCard_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("listed"); // the item's text

    QTest::newRow("plain name, as it is") << QByteArray("Rig A") << "Rig A @2";
    QTest::newRow("right-to-left override left open")
        << QByteArray("rtl \u202E@9 kcab") << u"rtl \u202E@9 kcab\u202C\u200E @2"_qs;
    QTest::newRow("override closed by the name")
        << QByteArray("a\u202Eb\u202Cc") << u"a\u202Eb\u202Cc\u200E @2"_qs;
    QTest::newRow("embedding inside an isolate, both open")
        << QByteArray("a\u2067b\u202Bc") << u"a\u2067b\u202Bc\u202C\u2069\u200E @2"_qs;
    QTest::newRow("isolate closes the embedding in it")
        << QByteArray("a\u2067b\u202Bc\u2069\u202Ed")
        << u"a\u2067b\u202Bc\u2069\u202Ed\u202C\u200E @2"_qs;
    QTest::newRow("stray closers, then an override") << QByteArray("\u2069\u202C\u202E@9 x")
                                                     << u"\u2069\u202C\u202E@9 x\u202C\u200E @2"_qs;
    QTest::newRow("Hebrew letters") << QByteArray("\u05E9\u05DC\u05D5\u05DD")
                                    << u"\u05E9\u05DC\u05D5\u05DD\u200E @2"_qs;
    QTest::newRow("Arabic letters and digits")
        << QByteArray("\u0644\u0648\u062D 9") << u"\u0644\u0648\u062D 9\u200E @2"_qs;
}

// A name cannot disguise its card number: whatever direction controls or right-to-left
// letters it holds, " @N" is drawn last, left to right, and "Go" opens card N.
void TestWindow::listedNumberIsTheCard()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, listed);
    Fake::cards = {card("Other"), card("Other"), card(name)};
    TMainForm w;
    combo(w)->setCurrentIndex(2);
    QCOMPARE(combo(w)->currentText(), listed);

    // The x of every cursor position in the line as the list lays it out, left to right.
    QTextLayout layout(listed, combo(w)->font());
    QTextOption leftToRight;
    leftToRight.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(leftToRight);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const int number = int(listed.size()) - 3; // " @2"
    for (int i = 0; i < number; ++i)
        QVERIFY2(line.cursorToX(i) <= line.cursorToX(number), qPrintable(QString::number(i)));
    for (int i = number; i < listed.size(); ++i)
        QVERIFY2(line.cursorToX(i) < line.cursorToX(i + 1), qPrintable(QString::number(i)));
    QCOMPARE(line.cursorToX(int(listed.size())), line.naturalTextWidth());

    QTest::mouseClick(go(w), Qt::LeftButton);
    QCOMPARE(Fake::log.back().card, 2);
}

void TestWindow::openTakesCardNumber_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("cardNum");
    QTest::addColumn<QString>("error");

    QTest::newRow("as listed") << "Rig A @0" << 0 << "";
    QTest::newRow("name with @") << "Lab @3 bench @1" << 1 << "";
    QTest::newRow("largest") << "Rig @2147483647" << INT32_MAX << "";
    QTest::newRow("smallest") << "Rig @-2147483648" << INT32_MIN << "";
    QTest::newRow("plus sign") << "Rig @+2" << 2 << "";
    QTest::newRow("no @: whole text") << "7" << 7 << "";

    QTest::newRow("ends in @") << "Rig @" << 0 << "'' is not a valid integer value";
    QTest::newRow("no @, not a number") << "Rig" << 0 << "'Rig' is not a valid integer value";
    QTest::newRow("too large") << "Rig @2147483648" << 0 << "'2147483648' is not a valid integer value";
    QTest::newRow("too small") << "Rig @-2147483649" << 0 << "'-2147483649' is not a valid integer value";
    QTest::newRow("sign alone") << "Rig @-" << 0 << "'-' is not a valid integer value";
    QTest::newRow("space") << "Rig @ 1" << 0 << "' 1' is not a valid integer value";
    QTest::newRow("hex") << "Rig @0x1" << 0 << "'0x1' is not a valid integer value";
    QTest::newRow("other digits") << u"Rig @\u0663"_qs << 0 << u"'\u0663' is not a valid integer value"_qs;
}

void TestWindow::openTakesCardNumber()
{
    QFETCH(QString, item);
    QFETCH(int, cardNum);
    QFETCH(QString, error);
    Fake::cards = {card("Rig A", 0, 0)};
    TMainForm w;
    combo(w)->setItemText(0, item);
    Fake::log.clear();

    ReportWatcher watcher;
    QTest::mouseClick(go(w), Qt::LeftButton);

    if (error.isEmpty()) {
        QTest::qWait(20);
        QVERIFY(watcher.reports.isEmpty());
        QVERIFY(!Fake::log.empty());
        QCOMPARE(Fake::log[0].kind, Fake::Call::Read);
        QCOMPARE(Fake::log[0].card, cardNum);
        QVERIFY(!go(w)->isEnabled());
    } else {
        QTRY_COMPARE(watcher.reports.size(), 1);
        QCOMPARE(watcher.reports[0].text, error);
        // Nothing happened: the choice is still open and the card untouched.
        QVERIFY(Fake::log.empty());
        QVERIFY(combo(w)->isEnabled());
        QVERIFY(go(w)->isEnabled());
        QVERIFY(w.findChildren<QCheckBox *>().isEmpty());
    }
}

void TestWindow::goPressedByKey_data()
{
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("Return") << Qt::Key_Return << Qt::KeyboardModifiers{};
    QTest::newRow("keypad Enter") << Qt::Key_Enter << Qt::KeyboardModifiers{Qt::KeypadModifier};
    QTest::newRow("space bar") << Qt::Key_Space << Qt::KeyboardModifiers{};
}

// "Go" has the focus once the window is shown, so that a key opens the first card at once;
// then output 0 has it, so that the keyboard alone switches the outputs.
void TestWindow::goPressedByKey()
{
    QFETCH(Qt::Key, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    Fake::cards = {card("Rig A", 0x3, 0x5)};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), go(w));

    QTest::keyClick(w.windowHandle(), key, modifiers); // to the focus, as a keyboard does
    QVERIFY(!go(w)->isEnabled());
    QCOMPARE(checked(row(w, "InGroup")), (QList<int>{0, 2}));
    QCOMPARE(checked(row(w, "OutGroup")), (QList<int>{0, 1}));
    QVERIFY(Fake::writes().empty());

    // What a screen reader announces for the focus.
    const QList<QCheckBox *> outputs = row(w, "OutGroup");
    QCOMPARE(QApplication::focusWidget(), outputs[0]);
    QAccessibleInterface *focus = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    QVERIFY(focus);
    QCOMPARE(focus->text(QAccessible::Name), "FET output 0");

    QTest::keyClick(w.windowHandle(), Qt::Key_Space);
    QCOMPARE(Fake::writes(), std::vector<uint32_t>{0x2});
    // Tab walks the output row; the input boxes only show, so it passes them by.
    for (int k = 1; k < 12; ++k) {
        QTest::keyClick(w.windowHandle(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), outputs[k]);
    }
    QTest::keyClick(w.windowHandle(), Qt::Key_Space);
    QCOMPARE(Fake::writes(), (std::vector<uint32_t>{0x2, 0x802}));
}

void TestWindow::reportLeavesWindowWorking()
{
    Fake::cards = {card("Rig A", 0x3)};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    combo(w)->setItemText(0, "Rig A @");

    ReportWatcher watcher;
    QTest::mouseClick(go(w), Qt::LeftButton);
    QTRY_COMPARE(watcher.reports.size(), 1);
    QCOMPARE(watcher.reports[0].title, QCoreApplication::applicationName());
    QCOMPARE(watcher.reports[0].text, "'' is not a valid integer value");
    QCOMPARE(watcher.reports[0].icon, QMessageBox::Critical);
    QTRY_VERIFY(ReportWatcher::open().isEmpty());

    combo(w)->setItemText(0, "Rig A @0");
    QTest::mouseClick(go(w), Qt::LeftButton);
    QCOMPARE(watcher.reports.size(), 1);
    QCOMPARE(checked(row(w, "OutGroup")), (QList<int>{0, 1}));
}

void TestWindow::rowsOfBoxes()
{
    Fake::cards = {card("Rig A")};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), go(w));
    QTest::mouseClick(go(w), Qt::LeftButton);

    // The choice is locked and no control holds the focus.
    QVERIFY(!combo(w)->isEnabled());
    QVERIFY(!go(w)->isEnabled());
    QCOMPARE(QApplication::focusWidget(), nullptr);

    QTRY_VERIFY(row(w, "OutGroup").constLast()->isVisible()); // laid out by the event loop
    for (const char *name : {"InGroup", "OutGroup"}) {
        const QList<QCheckBox *> boxes = row(w, name);
        QCOMPARE(boxes.size(), 12);
        const QRect inner = group(w, name)->contentsRect();
        for (int k = 0; k < 12; ++k) {
            QCOMPARE(boxes[k]->text(), QString::number(k));
            QCOMPARE(boxes[k]->geometry(), QRect(inner.left() + 40 * k, inner.top(), 40, inner.height()));
            QCOMPARE(boxes[k]->isEnabled(), name == QLatin1String("OutGroup"));
            QVERIFY(!boxes[k]->accessibleName().isEmpty());
        }
    }
    QCOMPARE(row(w, "InGroup")[5]->accessibleName(), "Isolated input 5");
    QCOMPARE(row(w, "OutGroup")[5]->accessibleName(), "FET output 5");

    // Tab walks the output boxes 0 to 11; the input boxes take no focus.
    const QList<QCheckBox *> outputs = row(w, "OutGroup");
    outputs[0]->setFocus();
    for (int k = 1; k < 12; ++k) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), outputs[k]);
    }
    QVERIFY(Fake::writes().empty());
}

void TestWindow::switching_data()
{
    QTest::addColumn<uint>("outputRegister");
    QTest::addColumn<QList<int>>("shown");
    QTest::addColumn<QList<int>>("toggles");
    QTest::addColumn<QList<uint>>("written");

    const QList<int> f12{1, 4, 8, 9, 10, 11};
    QTest::newRow("high byte dropped") << 0xFF000F12u << f12 << QList<int>{1} << QList<uint>{0x00000F10};
    QTest::newRow("tick 0, clear 11, bits 12-23 kept")
        << 0xFFABCF12u << f12 << QList<int>{0, 11} << QList<uint>{0x00ABCF13, 0x00ABC713};
    QTest::newRow("tick and untick") << 0x00000005u << QList<int>{0, 2} << QList<int>{7, 7}
                                     << QList<uint>{0x85, 0x05};
    QTest::newRow("all on") << 0x00000FFFu << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}
                            << QList<int>{11} << QList<uint>{0x7FF};
}

void TestWindow::switching()
{
    QFETCH(uint, outputRegister);
    QFETCH(QList<int>, shown);
    QFETCH(QList<int>, toggles);
    QFETCH(QList<uint>, written);
    Fake::cards = {card("Rig A", outputRegister)};
    TMainForm w;
    QTest::mouseClick(go(w), Qt::LeftButton);

    const QList<QCheckBox *> outputs = row(w, "OutGroup");
    QCOMPARE(checked(outputs), shown);
    QVERIFY(Fake::writes().empty()); // showing the card's state writes nothing back

    // toggle() is also what a screen reader's Toggle action does.
    for (int k : toggles)
        outputs[k]->toggle();
    const std::vector<uint32_t> writes = Fake::writes();
    QCOMPARE(QList<uint>(writes.begin(), writes.end()), written);
    for (const Fake::Call &c : Fake::log)
        if (c.kind == Fake::Call::Write)
            QCOMPARE(c.card, 0);
}

void TestWindow::userToggleWritesOnce_data()
{
    QTest::addColumn<bool>("byMouse");
    QTest::newRow("mouse on the indicator") << true;
    QTest::newRow("space bar") << false;
}

void TestWindow::userToggleWritesOnce()
{
    QFETCH(bool, byMouse);
    Fake::cards = {card("Rig A", 0x100)};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::mouseClick(go(w), Qt::LeftButton);

    QCheckBox *box = row(w, "OutGroup")[3];
    if (byMouse) {
        QTest::mouseClick(box, Qt::LeftButton, {}, indicatorCentre(box));
    } else {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
    }
    QVERIFY(box->isChecked());
    QCOMPARE(Fake::writes(), std::vector<uint32_t>{0x108});
}

void TestWindow::wholeCellTakesClick_data()
{
    QTest::addColumn<QPoint>("press");   // in output box 0, its bottom-right corner at (-1, -1)
    QTest::addColumn<QPoint>("release"); // where the button is let go
    QTest::addColumn<bool>("toggles");

    QTest::newRow("left edge") << QPoint(0, 5) << QPoint(0, 5) << true;
    QTest::newRow("right of the caption") << QPoint(33, 8) << QPoint(33, 8) << true;
    QTest::newRow("4 px from the right edge") << QPoint(36, 8) << QPoint(36, 8) << true;
    QTest::newRow("top right corner") << QPoint(39, 0) << QPoint(39, 0) << true;
    QTest::newRow("bottom right corner") << QPoint(-1, -1) << QPoint(-1, -1) << true;
    QTest::newRow("pressed on the right, let go on the indicator")
        << QPoint(38, 8) << QPoint(-2, -2) << true;
    QTest::newRow("pressed on the right, let go outside") << QPoint(38, 8) << QPoint(45, 8) << false;
    QTest::newRow("pressed outside, let go on the right") << QPoint(45, 8) << QPoint(38, 8) << false;
}

// A click anywhere in the 40 px by row-height cell of an output box toggles it once.
void TestWindow::wholeCellTakesClick()
{
    QFETCH(QPoint, press);
    QFETCH(QPoint, release);
    QFETCH(bool, toggles);
    Fake::cards = {card("Rig A", 0x100)};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::mouseClick(go(w), Qt::LeftButton);
    QTRY_VERIFY(row(w, "OutGroup").constLast()->isVisible());

    QCheckBox *box = row(w, "OutGroup")[0];
    QCOMPARE(box->size(), QSize(40, group(w, "OutGroup")->contentsRect().height()));
    auto at = [box](QPoint p) {
        if (p == QPoint(-2, -2))
            return indicatorCentre(box);
        return QPoint(p.x() < 0 ? box->width() + p.x() : p.x(), p.y() < 0 ? box->height() + p.y() : p.y());
    };
    // A press outside the box lands on its neighbour; the release goes where the press went.
    QWidget *pressed = box->rect().contains(at(press)) ? static_cast<QWidget *>(box) : group(w, "OutGroup");
    const QPoint offset = pressed == box ? QPoint() : box->pos();
    QTest::mousePress(pressed, Qt::LeftButton, {}, at(press) + offset);
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, at(release) + offset);
    QCOMPARE(box->isChecked(), toggles);
    QCOMPARE(Fake::writes(), toggles ? std::vector<uint32_t>{0x101} : std::vector<uint32_t>{});

    // The input row stays disabled: a click on it changes nothing.
    QCheckBox *input = row(w, "InGroup")[0];
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(36, 8));
    QVERIFY(!input->isChecked());
    QCOMPARE(Fake::writes().size(), toggles ? 1u : 0u);
}

void TestWindow::refusedWriteIsUndone_data()
{
    QTest::addColumn<uint>("outputRegister");
    QTest::addColumn<int>("box");
    QTest::newRow("ticking refused") << 0x0F0u << 3;
    QTest::newRow("clearing refused") << 0x0F0u << 5;
}

// A write the card refuses (it left the bank) is not shown as done: the box goes back without
// a second write, and the report says so. The next write that goes through is as before.
void TestWindow::refusedWriteIsUndone()
{
    QFETCH(uint, outputRegister);
    QFETCH(int, box);
    Fake::cards = {card("Rig A", outputRegister)};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(go(w), Qt::LeftButton);
    const QList<QCheckBox *> outputs = row(w, "OutGroup");
    const QList<int> shown = checked(outputs);

    ReportWatcher watcher(300);
    Fake::refuseWrites = true;
    QTest::mouseClick(outputs[box], Qt::LeftButton, {}, indicatorCentre(outputs[box]));
    QCOMPARE(checked(outputs), shown);
    const uint32_t word = outputRegister ^ 1u << box;
    QCOMPARE(Fake::writes(), std::vector<uint32_t>{word});
    QTRY_COMPARE(watcher.reports.size(), 1);
    QCOMPARE(watcher.reports[0].title, QCoreApplication::applicationName());
    QCOMPARE(watcher.reports[0].text, QString("Output %1 could not be switched on card 0").arg(box));
    QCOMPARE(watcher.reports[0].icon, QMessageBox::Critical);

    // Another refusal while the report is open: undone too, and no second report on top.
    outputs[box]->toggle();
    QCOMPARE(checked(outputs), shown);
    QTRY_VERIFY(ReportWatcher::open().isEmpty());
    QCOMPARE(watcher.mostOpen, 1);
    QCOMPARE(Fake::writes(), (std::vector<uint32_t>{word, word}));

    Fake::refuseWrites = false;
    outputs[box]->toggle();
    QCOMPARE(Fake::writes(), (std::vector<uint32_t>{word, word, word}));
    QCOMPARE(Fake::cards[0].registers[0], word);
    QCOMPARE(outputs[box]->isChecked(), bool(word >> box & 1));
    QCOMPARE(watcher.reports.size(), 1);
}

void TestWindow::nonControlSender()
{
    Fake::cards = {card("Rig A", 0x1)};
    TMainForm w;
    QTest::mouseClick(go(w), Qt::LeftButton);

    QObject notAControl;
    for (QObject *sender : {&notAControl, static_cast<QObject *>(nullptr)}) {
        try {
            w.OutCheckClick(sender);
            QFAIL("no exception");
        } catch (const std::exception &e) {
            QCOMPARE(e.what(), "Invalid class typecast");
        }
    }
    QVERIFY(Fake::writes().empty());
    // OutValue is untouched: the next write carries the word read at open.
    row(w, "OutGroup")[1]->toggle();
    QCOMPARE(Fake::writes(), std::vector<uint32_t>{0x3});
}

void TestWindow::polling_data()
{
    QTest::addColumn<uint>("inputRegister");
    QTest::addColumn<QList<int>>("shown");
    QTest::newRow("all set") << 0xFFFu << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    QTest::newRow("only high bits") << 0xFFFFF000u << QList<int>{};
    QTest::newRow("some") << 0x80000A05u << QList<int>{0, 2, 9, 11};
}

void TestWindow::polling()
{
    QFETCH(uint, inputRegister);
    QFETCH(QList<int>, shown);
    Fake::cards = {card("Rig A", 0, 0), card("Rig B", 0, inputRegister)};
    TMainForm w;
    combo(w)->setCurrentIndex(1);
    QTest::mouseClick(go(w), Qt::LeftButton);

    // Shown as soon as the card is open, before the first tick: the output register read
    // at open, then a tick.
    QCOMPARE(checked(row(w, "InGroup")), shown);
    QCOMPARE(Fake::calls(Fake::Call::Read), 3);
    QCOMPARE(Fake::log.back().card, 1);

    // Each tick is two library calls: reads of the input and the output register.
    const size_t before = Fake::log.size();
    for (int i = 0; i < 10; ++i)
        w.ReadTimeTimer(nullptr);
    QCOMPARE(Fake::log.size(), before + 20);
    for (size_t i = before; i < Fake::log.size(); ++i) {
        QCOMPARE(Fake::log[i].kind, Fake::Call::Read);
        QCOMPARE(Fake::log[i].card, 1);
        QCOMPARE(Fake::log[i].offset, (i - before) % 2 ? 0u : 4u);
    }
    QCOMPARE(checked(row(w, "InGroup")), shown);

    // The timer keeps polling.
    Fake::cards[1].registers[1] = ~inputRegister;
    QList<int> rest;
    for (int k = 0; k < 12; ++k)
        if (!shown.contains(k))
            rest << k;
    QTRY_COMPARE(checked(row(w, "InGroup")), rest);
    QVERIFY(Fake::writes().empty());
}

void TestWindow::outputRowFollowsTheCard_data()
{
    QTest::addColumn<uint>("atOpen");
    QTest::addColumn<uint>("writtenElsewhere");
    QTest::addColumn<int>("box");
    QTest::addColumn<uint>("written");

    QTest::newRow("outputs 0 to 3 set, then 4") << 0xC2Au << 0x00Fu << 4 << 0x01Fu;
    QTest::newRow("all cleared, then 11") << 0xFFFu << 0x000u << 11 << 0x800u;
    QTest::newRow("high byte set elsewhere") << 0x000u << 0xFF00000Fu << 4 << 0x01Fu;
    QTest::newRow("bits 12 to 23 set elsewhere") << 0x001u << 0x00ABC001u << 0 << 0x00ABC000u;
}

// Other programs write the output register too: the row shows what the card has within a
// tick, without writing, and a click changes only its own output of that.
void TestWindow::outputRowFollowsTheCard()
{
    QFETCH(uint, atOpen);
    QFETCH(uint, writtenElsewhere);
    QFETCH(int, box);
    QFETCH(uint, written);
    Fake::cards = {card("Rig A", atOpen)};
    TMainForm w;
    QTest::mouseClick(go(w), Qt::LeftButton);
    const QList<QCheckBox *> outputs = row(w, "OutGroup");

    Fake::cards[0].registers[0] = writtenElsewhere;
    QList<int> shown;
    for (int k = 0; k < 12; ++k)
        if (writtenElsewhere >> k & 1)
            shown << k;
    QTRY_COMPARE(checked(outputs), shown);
    QVERIFY(Fake::writes().empty());

    outputs[box]->toggle();
    QCOMPARE(Fake::writes(), std::vector<uint32_t>{written});
}

// A write taken but never landing (a device that refuses it after the call): the box shows
// the card's output again on the next tick, even though the card's word did not change.
void TestWindow::clickedBoxFollowsTheCardAfterwards()
{
    Fake::cards = {card("Rig A", 0x001)};
    TMainForm w;
    QTest::mouseClick(go(w), Qt::LeftButton);
    const QList<QCheckBox *> outputs = row(w, "OutGroup");
    QTest::qWait(50); // a few steady ticks first
    Fake::dropWrites = true;
    outputs[3]->toggle();
    QCOMPARE(Fake::writes(), std::vector<uint32_t>{0x009});
    QTRY_COMPARE(checked(outputs), QList<int>{0});
    QCOMPARE(Fake::writes().size(), size_t(1));
}

void TestWindow::steadyCardNoRepaint()
{
    class PaintCounter : public QObject
    {
    public:
        std::set<QObject *> painted;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                painted.insert(o);
            return false;
        }
    } counter;

    Fake::cards = {card("Rig A", 0x9, 0x5)};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(go(w), Qt::LeftButton);
    const QList<QCheckBox *> inputs = row(w, "InGroup");
    const QList<QCheckBox *> outputs = row(w, "OutGroup");
    QTest::qWait(50); // first paint of the new boxes
    for (QCheckBox *box : inputs + outputs)
        box->installEventFilter(&counter);

    const int reads = Fake::calls(Fake::Call::Read);
    QTest::qWait(300);
    QVERIFY(Fake::calls(Fake::Call::Read) >= reads + 5);
    QVERIFY(counter.painted.empty());

    // A change repaints the boxes whose bit changed, and only those.
    Fake::cards[0].registers[1] = 0x6;
    Fake::cards[0].registers[0] = 0x8;
    QTRY_COMPARE(counter.painted, (std::set<QObject *>{inputs[0], inputs[1], outputs[0]}));
    QVERIFY(Fake::writes().empty());
}

void TestWindow::failingTickIsReportedAndPollingGoesOn()
{
    Fake::cards = {card("Rig A")};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(go(w), Qt::LeftButton);

    ReportWatcher watcher(60000); // held open until closed below
    Fake::failReads = true;
    QTRY_VERIFY(!watcher.reports.isEmpty());
    QCOMPARE(watcher.reports[0].title, QCoreApplication::applicationName());
    QCOMPARE(watcher.reports[0].text, "read failed");

    // The timer was not stopped: the inputs are followed while the report is on screen.
    Fake::failReads = false;
    Fake::cards[0].registers[1] = 0x800;
    QTRY_COMPARE(checked(row(w, "InGroup")), QList<int>{11});
    QCOMPARE(ReportWatcher::open().size(), 1);

    for (QMessageBox *box : ReportWatcher::open())
        box->done(QMessageBox::Ok);
    QCOMPARE(watcher.reports.size(), 1);
    QCOMPARE(watcher.mostOpen, 1);
}

void TestWindow::failingTickUnderOpenReportIsDropped()
{
    Fake::cards = {card("Rig A")};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(go(w), Qt::LeftButton);
    const QList<QCheckBox *> outputs = row(w, "OutGroup");

    // A failed write's report stays open; ticks fail beneath it and are not reported.
    ReportWatcher watcher(60000);
    Fake::failWrites = true;
    outputs[0]->toggle();
    Fake::failWrites = false;
    Fake::failReads = true;
    const int reads = Fake::calls(Fake::Call::Read);
    QTRY_VERIFY(Fake::calls(Fake::Call::Read) >= reads + 5); // polling went on
    Fake::failReads = false;
    QCOMPARE(watcher.reports.size(), 1);
    QCOMPARE(watcher.reports[0].text, "write failed");
    QCOMPARE(watcher.mostOpen, 1);
    for (QMessageBox *box : ReportWatcher::open())
        box->done(QMessageBox::Ok);

    // Nothing reached the card, and the row shows the card again; the next click starts
    // from what the card has.
    QTRY_VERIFY(!outputs[0]->isChecked());
    outputs[1]->toggle();
    QCOMPARE(Fake::writes(), (std::vector<uint32_t>{0x1, 0x2}));
}

void TestWindow::unreachableCardIsGreyed_data()
{
    QTest::addColumn<bool>("goneAtOpen");
    QTest::newRow("goes while open") << false;
    QTest::newRow("gone when opened") << true;
}

// A card that cannot be used now (a remote device off the network) reads 0, which must not
// pass for every output off: while its query fails the rows are greyed and the title says
// why, and both come back with the card. The card is asked once a second, not every tick.
// Ticks are driven here, without the event loop, so that none is the timer's.
void TestWindow::unreachableCardIsGreyed()
{
    QFETCH(bool, goneAtOpen);
    constexpr int ticksPerSecond = 1000 / 15 + 1; // 15 ms ticks: the first after a second
    Fake::cards = {card("Rig A"), card("Rig B"), card("Rig C", 0x5, 0x3)};
    TMainForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(w.windowTitle(), "Tarnvel Switchbox");
    combo(w)->setCurrentIndex(2);
    Fake::cards[2].result = goneAtOpen ? 0 : 1;
    Fake::log.clear();
    QTest::mouseClick(go(w), Qt::LeftButton);
    const QList<QCheckBox *> outputs = row(w, "OutGroup");

    QGroupBox *const rows[] = {group(w, "InGroup"), group(w, "OutGroup")};
    auto greyed = [&] {
        return !rows[0]->isEnabled() && !rows[1]->isEnabled()
            && w.windowTitle() == "Tarnvel Switchbox - card 2 cannot be reached";
    };
    auto plain = [&] {
        return rows[0]->isEnabled() && rows[1]->isEnabled() && w.windowTitle() == "Tarnvel Switchbox";
    };
    // Ticks until shown() holds, at most a second of them; the queries those ticks made.
    auto queriesUntil = [&](auto shown) {
        const int before = Fake::calls(Fake::Call::Query);
        for (int tick = 0; tick < ticksPerSecond && !shown(); ++tick)
            w.ReadTimeTimer(nullptr);
        return shown() ? Fake::calls(Fake::Call::Query) - before : -1;
    };

    if (goneAtOpen) {
        QVERIFY(greyed()); // at once: the tick at open asks
    } else {
        QVERIFY(plain());
        QCOMPARE(checked(outputs), (QList<int>{0, 2}));
        // A card that is there: nothing changes, and 1.5 s of ticks ask at most twice.
        const int before = Fake::calls(Fake::Call::Query);
        for (int tick = 0; tick < 100; ++tick)
            w.ReadTimeTimer(nullptr);
        QVERIFY(Fake::calls(Fake::Call::Query) - before <= 2);
        QVERIFY(plain());
        QCOMPARE(checked(outputs), (QList<int>{0, 2}));

        outputs[7]->setFocus();
        Fake::cards[2].result = 0;
        Fake::cards[2].registers[0] = Fake::cards[2].registers[1] = 0; // as the library reads it
        QCOMPARE(queriesUntil(greyed), 1);
        QVERIFY(!outputs[7]->hasFocus());
    }

    // A greyed box takes no click: nothing is written to a card that is away.
    QTest::mouseClick(outputs[4], Qt::LeftButton, {}, indicatorCentre(outputs[4]));
    QVERIFY(!outputs[4]->isChecked());
    QVERIFY(Fake::writes().empty());

    // Back: the rows show the card's registers again and take clicks.
    Fake::cards[2].result = 1;
    Fake::cards[2].registers[0] = 0x9;
    QCOMPARE(queriesUntil(plain), 1);
    QCOMPARE(checked(outputs), (QList<int>{0, 3}));
    QTest::mouseClick(outputs[4], Qt::LeftButton, {}, indicatorCentre(outputs[4]));
    QCOMPARE(Fake::writes(), std::vector<uint32_t>{0x19});
    for (const Fake::Call &c : Fake::log)
        QCOMPARE(c.card, 2);
}

void TestWindow::closingWritesNothing()
{
    Fake::cards = {card("Rig A", 0xABC, 0x123)};
    auto w = std::make_unique<TMainForm>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QTest::mouseClick(go(*w), Qt::LeftButton);
    QTest::qWait(50);

    QVERIFY(w->close());
    w.reset();
    const size_t calls = Fake::log.size();
    QTest::qWait(50);
    QCOMPARE(Fake::log.size(), calls); // the timer went with the window
    QVERIFY(Fake::writes().empty());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
