#pragma once

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>

#include "ui_MainUnit.h"

class QCheckBox;

// The Switchbox window: lists the cards of our model, opens one, follows its inputs and
// outputs and switches its outputs. All behaviour lives in the four handlers; each takes the
// object that raised the event.
class TMainForm : public QWidget, private Ui::TMainForm
{
    Q_OBJECT

public:
    static constexpr int Channels = 12; // inputs, and outputs, of a card

    explicit TMainForm(QWidget *parent = nullptr);

    void FormCreate(QObject *Sender);
    void GoButtonClick(QObject *Sender);
    void ReadTimeTimer(QObject *Sender);
    void OutCheckClick(QObject *Sender);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ShowCardReachable(bool reachable);

    QTimer ReadTime;
    QCheckBox *InCheck[Channels] = {};
    QCheckBox *OutCheck[Channels] = {};
    uint32_t OutValue = 0;
    int32_t CardNum = 0;
    bool CardReachable = true;
    int TicksToQuery = 0; // until the card is next asked whether it can be used
    QString Title;        // as designed, while the card can be used
    // The words the rows show; unset until a tick has shown them, and again after a click,
    // which gives an output box a state of its own until the card is read again.
    std::optional<uint32_t> ShownInputs, ShownOutputs;
};

// 1-based position of the last C among the first min(S.size(), M) characters of S; 0 if none.
int LastCharPos(QChar C, const QString &S, int M);
