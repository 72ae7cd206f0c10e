#include <QApplication>

#include "MainUnit.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(switchbox); // the icon lives in the window's static library
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    QGuiApplication::setDesktopFileName(QStringLiteral("switchbox"));
    TMainForm MainForm;
    MainForm.show();
    app.exec();
    return 0;
}
