// Renders the window as a user first sees it (server running, no printer call yet) to the
// PNG file named on the command line.
#include <QApplication>
#include <cstdio>

#include "window.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    installTheme();
    Window window;
    window.adapterSetter()("NOT_CONNECTED", "");
    window.serverSetter()("RUNNING", "on port 8000");
    window.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    return window.grab().save(argv[1]) ? 0 : 1;
}
