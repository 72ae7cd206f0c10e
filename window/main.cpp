#include <QApplication>

#include <algorithm>
#include <cstdio>

#include "MainUnit.h"

int main(int argc, char *argv[])
{
    // Without a display Qt would abort with a core dump and a hint to reinstall: say what is
    // wrong instead. QT_QPA_PLATFORM may choose a platform that needs none (offscreen).
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if ((platform.isEmpty() || platform.startsWith("xcb")) && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("switchbox: cannot open the display (DISPLAY is not set)\n", stderr);
        return 1;
    }

    // Qt's own Unix event dispatcher wakes up for the 15 ms poll more cheaply than GLib's;
    // the window needs nothing that only GLib's loop would run.
    qputenv("QT_NO_GLIB", "1");
    // The program takes no command line: Qt is shown the program's name only, so that its
    // own options (-reverse, -style, -platform and the rest) have no effect.
    int nameOnly = std::min(argc, 1);
    QApplication app(nameOnly, argv);
    Q_INIT_RESOURCE(switchbox); // the icon lives in the window's static library
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    QGuiApplication::setDesktopFileName(QStringLiteral("switchbox"));
    TMainForm MainForm;
    MainForm.show();
    return app.exec();
}
