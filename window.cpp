#include "window.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/sink.h"
#include "version.h"

namespace {

constexpr int gap = 4;
constexpr int iconSize = 20;
constexpr int statusTextSize = 11;
constexpr int versionTextSize = 9;
constexpr int standardTextSize = 14;

// What a known status code shows; "%v" in Text stands for the detail.
struct Look {
    QString Text;
    QColor Colour;
    QString Icon;
};
using LookTable = std::map<std::string, Look>;

QPixmap renderSvg(const QString& resource, QSize size, qreal scale) {
    QPixmap pixmap(size * scale);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

// A status icon drawn for a display scale.
QPixmap statusIcon(const QString& name, qreal scale) {
    return renderSvg(":/" + name, {iconSize, iconSize}, scale);
}

void showIcon(QLabel* icon, const QString& name) {
    icon->setPixmap(statusIcon(name, icon->devicePixelRatioF()));
}

void setTextColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QLabel* text(int pixelSize) {
    auto* label = new QLabel;
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    setTextColour(label, statusGrey);
    return label;
}

// A white 1 x 1 slot: it only adds the layout's gaps between its neighbours.
QWidget* spacer() {
    auto* widget = new QWidget;
    widget->setFixedSize(1, 1);
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
    return widget;
}

QHBoxLayout* row(std::initializer_list<QWidget*> items) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(gap);
    layout->setContentsMargins(0, 0, 0, 0);
    for (auto* item : items) layout->addWidget(item);
    layout->addStretch();
    return layout;
}

StatusRow statusRow() {
    StatusRow made{new QLabel, text(statusTextSize)};
    made.Icon->setFixedSize(iconSize, iconSize);
    showIcon(made.Icon, "grey-check-circle.svg");
    return made;
}

// The row's icons as drawn at each display scale; used on the UI thread only.
using IconCache = std::map<std::pair<QString, qreal>, QPixmap>;

// What a row was last asked to show, from whichever thread asked.
struct Shown {
    std::mutex Mutex;
    std::string Code, Detail;
};

server::StatusSetter setterFor(StatusRow row, LookTable table) {
    // Drawing an SVG costs more than the state call that asks for it: each is drawn once.
    auto drawn = std::make_shared<IconCache>();
    auto shown = std::make_shared<Shown>();
    return [row, table = std::move(table), drawn, shown](const std::string& code,
                                                         const std::string& detail) {
        {
            // Every state call reports; the window is drawn again only when that changes it.
            std::lock_guard lock(shown->Mutex);
            if (shown->Code == code && shown->Detail == detail) return;
            shown->Code = code;
            shown->Detail = detail;
        }
        auto known = table.find(code);
        std::optional<Look> look;
        if (known != table.end()) look = known->second;
        auto apply = [row, look, drawn, detail = QString::fromStdString(detail)] {
            if (look) {
                row.Label->setText(QString(look->Text).replace("%v", detail));
                setTextColour(row.Label, look->Colour);
                qreal scale = row.Icon->devicePixelRatioF();
                auto [at, fresh] = drawn->try_emplace({look->Icon, scale});
                if (fresh) at->second = statusIcon(look->Icon, scale);
                row.Icon->setPixmap(at->second);
                row.Icon->update();
            }
            row.Label->update();
        };
        QMetaObject::invokeMethod(row.Label, apply, Qt::QueuedConnection);
    };
}

// Where a report is offered to go: the Desktop, where the user finds it to attach.
QString suggestedPath() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    auto name = diagnostics::supportFileName(std::chrono::system_clock::now());
    return QDir(folder).filePath(QString::fromStdString(name));
}

// Empty when the whole file was written; otherwise why not.
QString save(const QString& path, const std::string& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        return file.errorString();
    }
    return file.commit() ? QString() : file.errorString();
}

// Asks where, then makes and saves the report off the UI thread; only a failure is shown.
void saveSupportReport(QWidget* window, const ReportMaker& report, const SaveAsker& ask) {
    QString path = ask(window, suggestedPath());
    if (path.isEmpty()) return;
    QPointer<QWidget> shown(window);
    std::thread([report, path, shown] {
        QString failed = save(path, report().Text);
        if (failed.isEmpty()) return;
        QMetaObject::invokeMethod(
            qApp,
            [shown, path, failed] {
                QMessageBox::warning(shown, "Korrin Client",
                                     QString("The support report could not be saved as %1: %2")
                                         .arg(QDir::toNativeSeparators(path), failed));
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace

void openExternally(const QUrl& url) { QDesktopServices::openUrl(url); }

Window::Window(Opener open, ReportMaker report, SaveAsker ask)
    : adapter_(statusRow()), server_(statusRow()) {
    setWindowTitle("Korrin Client");
    setWindowIcon(QIcon(":/Icon.png"));

    auto* header = new QLabel;
    // Its view box, truncated to whole numbers, taken as device pixels; never stretched.
    QRectF box = QSvgRenderer(QString(":/header.svg")).viewBoxF();
    qreal scale = devicePixelRatioF();
    header->setPixmap(
        renderSvg(":/header.svg", QSize(int(box.width()), int(box.height())) / scale, scale));

    auto* version = text(versionTextSize);
    version->setText(QString("Version %1").arg(korrin::Version));

    auto* content = new QVBoxLayout(this);
    content->setSpacing(gap);
    content->setContentsMargins(gap, gap, gap, gap);
    content->setSizeConstraint(QLayout::SetFixedSize);
    content->addWidget(header);
    for (int i = 0; i < 3; ++i) content->addWidget(spacer());
    content->addLayout(row({spacer(), spacer(), adapter_.Icon, adapter_.Label}));
    content->addLayout(row({spacer(), spacer(), server_.Icon, server_.Label}));
    content->addWidget(spacer());
    content->addLayout(row({spacer(), version}));
    content->addWidget(spacer());

    // A menu, so the layout stays as it is.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* check = new QAction(QString::fromUtf8("Check the printer connection…"), this);
    QUrl page(QString("http://127.0.0.1:%1/diagnostics").arg(BridgePort));
    connect(check, &QAction::triggered, this, [open, page] { open(page); });
    addAction(check);
    if (report) {
        auto* save = new QAction(QString::fromUtf8("Save a support report…"), this);
        connect(save, &QAction::triggered, this,
                [this, report, ask] { saveSupportReport(this, report, ask); });
        addAction(save);
    }
    if (auto folder = logging::logFolder(); !folder.empty()) {
        auto* logs = new QAction("Open the log folder", this);
        QUrl where = QUrl::fromLocalFile(QString::fromStdU16String(folder.u16string()));
        connect(logs, &QAction::triggered, this, [open, where] { open(where); });
        addAction(logs);
    }
}

server::StatusSetter Window::adapterSetter() const {
    return setterFor(
        adapter_,
        {
            {"CONNECTED",
             {"Adapter - Connected to printer %v", statusBlack, "green-check-circle.svg"}},
            {"NOT_CONNECTED", {"Adapter - Not connected", statusGrey, "grey-check-circle.svg"}},
            {"CONNECTION_FAILED",
             {"Adapter - Failed to reach printer", statusRed, "red-close-circle.svg"}},
        });
}

server::StatusSetter Window::serverSetter() const {
    return setterFor(
        server_,
        {
            {"RUNNING", {"Server - Client is running %v", statusBlack, "green-check-circle.svg"}},
            {"NOT_RUNNING", {"Server - Not running", statusGrey, "grey-check-circle.svg"}},
            {"FAILED_TO_START",
             {"Server - Client failed to start %v", statusRed, "red-close-circle.svg"}},
        });
}

void loadAssets() {
    Q_INIT_RESOURCE(assets);  // the artwork lives in a static library; a second call is a no-op
}

void installTheme() {
    loadAssets();
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QPalette light = QApplication::style()->standardPalette();
    light.setColor(QPalette::Window, Qt::white);
    QApplication::setPalette(light);

    int id = QFontDatabase::addApplicationFont(":/din1451alt.ttf");
    QStringList families = QFontDatabase::applicationFontFamilies(id);
    QFont font(families.isEmpty() ? QString() : families.front());
    font.setPixelSize(standardTextSize);
    QApplication::setFont(font);
}
