#pragma once

#include <QColor>
#include <QLabel>
#include <QUrl>
#include <QWidget>
#include <functional>

#include "diagnostics/support_report.h"
#include "server/server.h"

// One status line of the window: an icon and a text.
struct StatusRow {
    QLabel* Icon = nullptr;
    QLabel* Label = nullptr;
};

// The port the program serves the bridge on.
inline constexpr int BridgePort = 8000;

// Opens what the window offers outside the program: a page in the default browser, a folder
// in the file manager.
using Opener = std::function<void(const QUrl&)>;
void openExternally(const QUrl& url);

// Makes a support report; called off the UI thread, since it checks the path to the printer.
using ReportMaker = std::function<diagnostics::SupportFile()>;
// Asks where to save a file, SUGGESTED its path; empty when the user cancels.
using SaveAsker = std::function<QString(QWidget* parent, const QString& suggested)>;
QString askWhereToSave(QWidget* parent, const QString& suggested);

// The only window: header banner, the adapter and server rows and the version; a right-click
// offers the diagnostics page, a support report saved where the user says (with a maker) and,
// where the log has a folder, that folder.
class Window : public QWidget {
  public:
    explicit Window(Opener open = openExternally, ReportMaker report = {},
                    SaveAsker ask = askWhereToSave);

    // Each call is applied on the UI thread as one update; safe from any thread, also
    // before the window is shown.
    server::StatusSetter adapterSetter() const;
    server::StatusSetter serverSetter() const;

    const StatusRow& adapterRow() const { return adapter_; }
    const StatusRow& serverRow() const { return server_; }

  private:
    StatusRow adapter_;
    StatusRow server_;
};

// Makes the embedded artwork and font available; needed before the first window.
void loadAssets();

// Makes the application look the same on every desktop: the light colours and the
// embedded font, whatever the system prefers.
void installTheme();

inline const QColor statusGrey{141, 140, 139};
inline const QColor statusRed{230, 50, 49};
inline const QColor statusBlack{0, 0, 0};
