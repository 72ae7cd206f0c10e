#include <QApplication>

#include "MainUnit.h"

int main(int argc, char *argv[])
{
    // Qt's own Unix event dispatcher wakes up for the 15 ms poll more cheaply than GLib's;
    // the window needs nothing that only GLib's loop would run.
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(switchbox); // the icon lives in the window's static library
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    QGuiApplication::setDesktopFileName(QStringLiteral("switchbox"));
    TMainForm MainForm;
    MainForm.show();
    app.exec();
    return 0;
}
