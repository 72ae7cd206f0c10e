#include <QApplication>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "MainUnit.h"

namespace {

// The platforms that Qt tries, in this order, until one starts: those QT_QPA_PLATFORM names,
// or else Wayland first when there are signs of a Wayland session, and X11.
QList<QByteArray> PlatformsQtTries()
{
    if (const QByteArray named = qgetenv("QT_QPA_PLATFORM"); !named.isEmpty())
        return named.split(';');
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland")
        return {"wayland", "xcb"};
    return {"xcb"};
}

// Empty when an X server takes a connection at $DISPLAY, as it would Qt's; otherwise why not.
QString X11Fault()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty())
        return QStringLiteral("DISPLAY is not set");
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return connected ? QString() : QStringLiteral("no X display at %1").arg(display);
}

// Empty when a Wayland compositor listens where Qt's client library would look for it:
// $WAYLAND_DISPLAY (wayland-0 by default) in $XDG_RUNTIME_DIR, or an absolute path.
QString WaylandFault()
{
    if (!qEnvironmentVariableIsEmpty("WAYLAND_SOCKET"))
        return {}; // a connection handed over by whoever started us
    const QByteArray name = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                ? QByteArray("wayland-0")
                                : qgetenv("WAYLAND_DISPLAY");
    QByteArray path = name;
    if (!name.startsWith('/')) {
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
            return QStringLiteral("no Wayland display at %1 without XDG_RUNTIME_DIR")
                .arg(QString::fromLocal8Bit(name));
        path = qgetenv("XDG_RUNTIME_DIR") + '/' + name;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    bool connected = false;
    if (size_t(path.size()) < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected = socket >= 0
                    && ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        if (socket >= 0)
            ::close(socket);
    }
    return connected ? QString()
                     : QStringLiteral("no Wayland display at %1").arg(QString::fromLocal8Bit(name));
}

// Empty when Qt can open a display on one of the platforms it tries; otherwise why not, for
// each of them. Qt itself would abort with a core dump and a hint to reinstall. A platform
// other than X11 and Wayland (offscreen, vnc, eglfs and the like) is left to Qt.
QString DisplayFault()
{
    QStringList faults;
    for (const QByteArray &entry : PlatformsQtTries()) {
        const QByteArray platform = entry.split(':').constFirst(); // "NAME:OPTIONS"
        const QString fault = platform == "xcb"             ? X11Fault()
                              : platform.startsWith("wayland") ? WaylandFault()
                                                               : QString();
        if (fault.isEmpty())
            return {};
        faults << fault;
    }
    return faults.join(QStringLiteral("; "));
}

// Qt warns on every start without XDG_RUNTIME_DIR (root outside a login session), then makes
// a private folder of its own, which is all it needs. The variable is not set for it instead:
// the library looks for its default bank under it, and would miss the one the quennet tool uses.
QtMessageHandler QtOwnHandler = nullptr;

void WithoutRuntimeFolderWarning(QtMsgType type, const QMessageLogContext &context,
                                 const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(u"QStandardPaths: XDG_RUNTIME_DIR not set"))
        return;
    QtOwnHandler(type, context, message);
}

} // namespace

int main(int argc, char *argv[])
{
    if (const QString fault = DisplayFault(); !fault.isEmpty()) {
        std::fprintf(stderr, "switchbox: cannot open the display (%s)\n", qPrintable(fault));
        return 1;
    }
    QtOwnHandler = qInstallMessageHandler(WithoutRuntimeFolderWarning);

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
