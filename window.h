#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

#include "server/server.h"

// One status line of the window: an icon and a text.
struct StatusRow {
    QLabel* Icon = nullptr;
    QLabel* Label = nullptr;
};

// The only window: header banner, the adapter and server rows and the version.
class Window : public QWidget {
  public:
    Window();

    // Each call is applied on the UI thread as one update; safe from any thread, also
    // before the window is shown.
    server::StatusSetter AdapterSetter() const;
    server::StatusSetter ServerSetter() const;

    const StatusRow& AdapterRow() const { return adapter_; }
    const StatusRow& ServerRow() const { return server_; }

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
