// The system's own Save As dialog: the static Qt build leaves its file dialog out.
#include <windows.h>
// After windows.h, which it needs.
#include <commdlg.h>

#include <QDir>
#include <QFileInfo>
#include <QWidget>
#include <string>
#include <vector>

#include "window.h"

QString askWhereToSave(QWidget* parent, const QString& suggested) {
    QFileInfo offered(suggested);
    std::wstring name = offered.fileName().toStdWString();
    std::wstring folder = QDir::toNativeSeparators(offered.absolutePath()).toStdWString();
    // Room for any path the dialog may give back.
    std::vector<wchar_t> file(32768, L'\0');
    name.copy(file.data(), file.size() - 1);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = parent ? reinterpret_cast<HWND>(parent->window()->winId()) : nullptr;
    dialog.lpstrFilter = L"Text files (*.txt)\0*.txt\0";
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = folder.c_str();
    dialog.lpstrTitle = L"Save a support report";
    dialog.lpstrDefExt = L"txt";
    dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&dialog)) return {};
    return QDir::fromNativeSeparators(QString::fromWCharArray(file.data()));
}
