#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "instance.h"
#include "logging/logging.h"
#include "server/server.h"
#include "window.h"

int main(int argc, char* argv[]) {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 always follows the display's scale, as it is; Qt 5 only when asked, and without
    // it the fixed-size window clips its texts on a display scaled above 100 %.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QApplication application(argc, argv);
    auto instance = claimInstance();
    if (!instance) {
        logging::log("Korrin Client is already running: its window is brought to the front");
        return 0;
    }
    loadAssets();
    // One record for the bridge and the window's support report, so the report lists the
    // bridge's calls.
    server::Server bridge;
    bridge.Diagnostics = std::make_shared<diagnostics::Diagnostics>();
    Window window(openExternally,
                  [&bridge] { return diagnostics::supportReport(*bridge.Diagnostics, bridge); });
    instance->listen(
        [&window] {
            window.showNormal();
            window.raise();
            window.activateWindow();
        },
        [&window] { window.close(); });
    auto setAdapterStatus = window.adapterSetter();
    auto setServerStatus = window.serverSetter();
    setAdapterStatus("NOT_CONNECTED", "");
    setServerStatus("NOT_RUNNING", "");

    bridge.Port = BridgePort;
    bridge.SetAdapterStatus = setAdapterStatus;
    bridge.SetServerStatus = setServerStatus;
    auto folder = QCoreApplication::applicationDirPath().toStdString();
    bridge.Printer.TrustAnchorFile = folder + "/printer-ca.pem";
    auto origins = server::allowedOrigins(folder + "/allowed-origins.txt");
    bridge.AllowedOrigins = origins.List;
    bridge.OriginsFrom = origins.From;
    // Runs for the life of the process; it has no stop.
    std::thread(server::Start, bridge).detach();

    // The theme loads the font database, the slowest part of starting: after the server, so
    // the port is bound without waiting for it.
    installTheme();
    QApplication::setWindowIcon(QIcon(":/Icon.png"));

    window.show();
    QApplication::exec();
    logging::log("Exiting");
    // Server and connection threads may still be working: end the process here rather than
    // tear down what they use.
    std::fflush(stderr);
    std::_Exit(0);
}
