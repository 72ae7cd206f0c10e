// The floor for the running Switchbox: the same widgets and an empty 15 ms timer, built and
// run as a Qt program is by default. Whatever the Switchbox costs beyond this is its own.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Switchbox floor"));
    window.resize(512, 249);
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *card = new QGroupBox(QStringLiteral("Card"));
    card->setFixedHeight(45);
    auto *cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(5, 0, 5, 0);
    cardRow->setSpacing(8);
    cardRow->addWidget(new QComboBox, 1);
    auto *go = new QPushButton(QStringLiteral("Go"));
    go->setFixedSize(80, 21);
    cardRow->addWidget(go);
    column->addWidget(card);

    for (const QString &title : {QStringLiteral("Isolated Inputs"), QStringLiteral("FET Outputs")}) {
        auto *group = new QGroupBox(title);
        group->setFixedHeight(40);
        auto *row = new QHBoxLayout(group);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        for (int k = 0; k < 12; ++k) {
            auto *box = new QCheckBox(QString::number(k));
            box->setFixedWidth(40);
            row->addWidget(box);
        }
        row->addStretch();
        column->addWidget(group);
    }
    column->addStretch();

    QTimer tick;
    tick.setInterval(15);
    QObject::connect(&tick, &QTimer::timeout, [] {});
    tick.start();

    window.show();
    return app.exec();
}
