#include "MainUnit.h"

#include <QAccessibleWidget>
#include <QCheckBox>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <QStringDecoder>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

#include <Quennet.h>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr uint32_t ModelId = 0x0FC0;
constexpr uint32_t OutputRegister = 0;
constexpr uint32_t InputRegister = 4;
constexpr int BoxWidth = 40;
constexpr int TickMs = 15;
// The open card is asked whether it can be used on the first tick after each whole second.
constexpr int TicksPerQuery = 1000 / TickMs + 1;
// The output word keeps bits 0 to 23 as the card has them and goes out with bits 24 to 31
// clear, whatever a read returned there: a board that does not decode its registers yet
// reads as all ones, and those bits must never be written back as set.
constexpr uint32_t OutputMask = 0x00FFFFFF;

// Every handler is entered here. Qt is built without exceptions, so none may cross it: the
// error is shown and the event loop goes on. The report is modal to the user but does not
// block: ticks keep polling beneath it. Only one report is on screen at a time; a failure
// while one is open (a tick under a failed click's report) is dropped.
template <typename Handler>
void Guarded(QWidget *window, Handler handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        for (const QMessageBox *open : window->findChildren<QMessageBox *>())
            if (open->isVisible())
                return;
        auto *report = new QMessageBox(QMessageBox::Critical, QCoreApplication::applicationName(),
                                       QString::fromUtf8(e.what()), QMessageBox::Ok, window);
        report->setAttribute(Qt::WA_DeleteOnClose);
        report->setWindowModality(Qt::ApplicationModal);
        report->show();
    }
}

// A plain widget window reads to assistive technology as a filler; this one is the
// application's frame, and says so, so a screen reader announces it as the window.
QAccessibleInterface *AccessibleMainForm(const QString &key, QObject *object)
{
    if (key == QLatin1String("TMainForm") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

// Optional sign and decimal digits, in 32-bit range.
int32_t TextToInt(const QString &text)
{
    const bool negative = text.startsWith(u'-');
    const qsizetype first = negative || text.startsWith(u'+') ? 1 : 0;
    bool valid = text.size() > first;
    int64_t value = 0;
    for (qsizetype i = first; valid && i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        value = value * 10 + (c - u'0');
        valid = c >= u'0' && c <= u'9' && value <= INT64_C(2147483648);
    }
    if (negative)
        value = -value;
    if (!valid || value > INT32_MAX)
        throw std::runtime_error(
            QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString());
    return static_cast<int32_t>(value);
}

// Names are 8-bit text: valid UTF-8 is shown as UTF-8, anything else byte for byte as Latin-1.
QString NameText(QByteArrayView bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless
                                                  | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

// The name as the list shows it, before " @N". The direction controls that a name leaves
// open are closed after it, and a left-to-right mark ends it, so that neither its controls
// nor its right-to-left letters can move or turn the card number that follows: the number on
// screen is the card that Go opens. A name with neither is listed exactly as it is.
QString ListedName(const QString &name)
{
    const QChar PDF(0x202C), PDI(0x2069), LRM(0x200E);
    QString closers; // one for each control still open, innermost last
    bool directional = false;
    for (const char32_t c : name.toUcs4()) {
        switch (QChar::direction(c)) {
        case QChar::DirLRE:
        case QChar::DirRLE:
        case QChar::DirLRO:
        case QChar::DirRLO:
            closers += PDF;
            break;
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
            closers += PDI;
            break;
        case QChar::DirPDF: // closes an embedding, never an isolate
            if (closers.endsWith(PDF))
                closers.chop(1);
            break;
        case QChar::DirPDI: // closes its isolate and whatever is open inside it
            if (const qsizetype isolate = closers.lastIndexOf(PDI); isolate >= 0)
                closers.truncate(isolate);
            break;
        case QChar::DirR:
        case QChar::DirAL:
            break;
        default:
            continue;
        }
        directional = true;
    }
    if (!directional)
        return name;
    std::reverse(closers.begin(), closers.end());
    return name + closers + LRM;
}

// The list's popup elides a long item in the middle (a combo box sets its view so), but the
// closed list only clips its current item, hiding the " @N" that tells two long names apart.
// Qt has no setting for that label, so this style elides it in the middle too. Only the
// drawing changes: the item's text stays whole, for Go to read the number from and for a
// screen reader to speak.
class MiddleElidedListStyle : public QProxyStyle
{
public:
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        const auto *list = qstyleoption_cast<const QStyleOptionComboBox *>(option);
        if (element != CE_ComboBoxLabel || !list) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        QStyleOptionComboBox elided(*list);
        const QRect field = subControlRect(CC_ComboBox, list, SC_ComboBoxEditField, widget);
        // The label is drawn one pixel inside the field on each side.
        elided.currentText =
            list->fontMetrics.elidedText(list->currentText, Qt::ElideMiddle, field.width() - 2);
        QProxyStyle::drawControl(element, &elided, painter, widget);
    }
};

} // namespace

int LastCharPos(QChar C, const QString &S, int M)
{
    for (auto i = std::min<qsizetype>(S.size(), M); i > 0; --i)
        if (S[i - 1] == C)
            return static_cast<int>(i);
    return 0;
}

TMainForm::TMainForm(QWidget *parent)
    : QWidget(parent)
{
    QAccessible::installFactory(AccessibleMainForm); // once: a factory is installed only once
    setupUi(this);
    auto *listStyle = new MiddleElidedListStyle;
    listStyle->setParent(CardCombo); // a widget does not own its style
    CardCombo->setStyle(listStyle);
    Title = windowTitle();
    ReadTime.setInterval(TickMs);

    connect(GoButton, &QPushButton::clicked, this,
            [this] { Guarded(this, [this] { GoButtonClick(GoButton); }); });
    connect(&ReadTime, &QTimer::timeout, this,
            [this] { Guarded(this, [this] { ReadTimeTimer(&ReadTime); }); });

    Guarded(this, [this] { FormCreate(this); });
}

void TMainForm::FormCreate(QObject *)
{
    const int32_t count = GetNumCards();
    for (int32_t n = 0; n < count; ++n) {
        uint32_t deviceId = 0;
        char name[256] = {};
        uint32_t nameSize = sizeof name;
        if (QueryCardInfo(n, &deviceId, nullptr, &nameSize, name) == 0 || deviceId != ModelId)
            continue;
        if (nameSize != 0)
            --nameSize; // the library counts the terminating zero
        // A size beyond the buffer would read past it: the name ends with the buffer.
        const auto length = std::min<uint32_t>(nameSize, sizeof name);
        CardCombo->addItem(ListedName(NameText({name, length})) + QStringLiteral(" @")
                           + QString::number(n));
        CardCombo->setCurrentIndex(0);
        GoButton->setEnabled(true);
        GoButton->setFocus();
    }
}

void TMainForm::GoButtonClick(QObject *)
{
    const int index = CardCombo->currentIndex();
    if (index < 0)
        return;
    const QString item = CardCombo->itemText(index);
    CardNum = TextToInt(item.mid(LastCharPos(u'@', item, INT32_MAX)));

    CardCombo->setEnabled(false);
    GoButton->setEnabled(false);

    // Boxes are appended to the rows in creation order, so each row reads 0 to 11 from the left.
    for (int k = 0; k < Channels; ++k) {
        InCheck[k] = new QCheckBox(QString::number(k), InGroup);
        InCheck[k]->setEnabled(false);
        InCheck[k]->setAccessibleName(tr("Isolated input %1").arg(k));
        InRow->insertWidget(k, InCheck[k]);

        OutCheck[k] = new QCheckBox(QString::number(k), OutGroup);
        OutCheck[k]->setProperty("Tag", k);
        OutCheck[k]->setAccessibleName(tr("FET output %1").arg(k));
        OutRow->insertWidget(k, OutCheck[k]);
        OutCheck[k]->installEventFilter(this); // takes clicks anywhere in its cell

        for (QCheckBox *box : {InCheck[k], OutCheck[k]}) {
            box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
            box->setFixedWidth(BoxWidth);
        }
    }

    // The window keeps the size the user gave it (its layout sets it no minimum): a window
    // narrower than the rows cuts them off at the right rather than squeezing their cells.
    for (QGroupBox *row : {InGroup, OutGroup})
        row->setMinimumWidth(Channels * BoxWidth + row->width() - row->contentsRect().width());

    OutValue = RelInPortL(CardNum, OutputRegister) & OutputMask;
    for (int k = 0; k < Channels; ++k)
        OutCheck[k]->setChecked(OutValue >> k & 1);

    // Only now, so that showing the card's state writes nothing back. toggled also carries
    // a screen reader's Toggle action, which clicked would miss.
    for (QCheckBox *box : OutCheck)
        connect(box, &QCheckBox::toggled, this,
                [this] { Guarded(this, [this] { OutCheckClick(sender()); }); });

    // Go took the focus with it: the keyboard goes on at output 0, so that Space switches it
    // at once and Tab walks the row (boxes come in the focus chain in creation order).
    OutCheck[0]->setFocus();

    ReadTime.start();
    if (ReadTime.timerId() <= 0)
        throw std::runtime_error("Not enough timers available");
    ReadTimeTimer(&ReadTime);
}

void TMainForm::ReadTimeTimer(QObject *)
{
    // A card that cannot be used now (a remote device off the network, a bank replaced)
    // reads 0, which the rows must not pass off as every output off. Asked once a second,
    // not every tick; the tick at open asks too.
    if (--TicksToQuery <= 0) {
        TicksToQuery = TicksPerQuery;
        uint32_t deviceId = 0;
        char name[256];
        uint32_t nameSize = sizeof name;
        ShowCardReachable(QueryCardInfo(CardNum, &deviceId, nullptr, &nameSize, name) != 0);
    }

    const uint32_t inputs = RelInPortL(CardNum, InputRegister);
    // Other programs write the outputs too (the quennet tool, a second window and others):
    // the output row shows what the card has.
    const uint32_t outputs = RelInPortL(CardNum, OutputRegister);
    // A steady card costs two register reads per tick, a query a second, and nothing else:
    // the boxes are not even visited. A tick comes every 15 ms into cold caches, so walking
    // 24 boxes that would not change is most of what a tick would cost.
    if (inputs == ShownInputs && outputs == ShownOutputs)
        return;
    ShownInputs = inputs;
    ShownOutputs = outputs;
    for (int k = 0; k < Channels; ++k) {
        InCheck[k]->setChecked(inputs >> k & 1);
        const QSignalBlocker shownOnly(OutCheck[k]); // the card's own state: nothing to write
        OutCheck[k]->setChecked(outputs >> k & 1);
    }
}

// Greyed rows read as unavailable to a screen reader too, and disabled output boxes take no
// clicks, so nothing is written to a card that is away. The inputs stay disabled on their own.
void TMainForm::ShowCardReachable(bool reachable)
{
    if (reachable == CardReachable)
        return;
    CardReachable = reachable;
    InGroup->setEnabled(reachable);
    OutGroup->setEnabled(reachable);
    setWindowTitle(reachable ? Title : tr("%1 - card %2 cannot be reached").arg(Title).arg(CardNum));
}

void TMainForm::OutCheckClick(QObject *Sender)
{
    const auto *control = qobject_cast<QWidget *>(Sender);
    if (!control)
        throw std::runtime_error("Invalid class typecast");
    const int k = control->property("Tag").toInt();
    ShownOutputs.reset(); // the next tick puts the box to what the card then has

    // Only this output changes: the rest of the word is what the card has now, whoever
    // wrote it last.
    const uint32_t before = OutValue;
    OutValue = RelInPortL(CardNum, OutputRegister) & OutputMask;
    if (OutCheck[k]->isChecked())
        OutValue |= 1u << k;
    else
        OutValue &= ~(1u << k);
    if (RelOutPortL(CardNum, OutputRegister, OutValue) == 0) {
        // Refused (the card has gone): the box shows the output as it still is.
        OutValue = before;
        const QSignalBlocker noSecondWrite(OutCheck[k]);
        OutCheck[k]->toggle();
        throw std::runtime_error(QStringLiteral("Output %1 could not be switched on card %2")
                                     .arg(k)
                                     .arg(CardNum)
                                     .toStdString());
    }
}

// A check box takes clicks on its indicator and caption only; an output box takes them
// anywhere in its 40 px cell. A mouse event elsewhere in the box is handed to the box as if
// it fell on the indicator, so the box presses, toggles and writes exactly as usual.
bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    auto *box = qobject_cast<QCheckBox *>(watched);
    if (!box
        || (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
            && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove))
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    QStyleOptionButton option;
    option.initFrom(box);
    const QPoint indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    const QPoint at = mouse->position().toPoint();
    if (at == indicator || !box->rect().contains(at))
        return false; // on the indicator already, or outside the cell: the box decides
    QMouseEvent onIndicator(type, indicator, box->mapToGlobal(indicator), mouse->button(),
                            mouse->buttons(), mouse->modifiers(), mouse->pointingDevice());
    QCoreApplication::sendEvent(box, &onIndicator);
    event->setAccepted(onIndicator.isAccepted());
    return true;
}
