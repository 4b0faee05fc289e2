#include "window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QImage>
#include <QLayout>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "logging/logging.h"
#include "support/loopback.h"
#include "version.h"

namespace {

const QColor green{0x00, 0xa0, 0x00};

// Applies the updates that the setters queued for the UI thread.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// The colour most of the icon's opaque pixels have.
QColor iconColour(const QLabel* icon) {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QPixmap pixmap = icon->pixmap(Qt::ReturnByValue);
#else
    QPixmap pixmap = icon->pixmap();
#endif
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 255) ++counts[pixel & 0xFFFFFF];
        }
    }
    if (counts.empty()) return {};
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](auto& a, auto& b) { return a.second < b.second; });
    return QColor(most->first);
}

struct Shown {
    QString Text;
    QColor Colour;
    QColor Icon;
};

Shown shown(const StatusRow& row) {
    return {row.Label->text(), row.Label->palette().color(QPalette::WindowText),
            iconColour(row.Icon)};
}

void expectShown(const StatusRow& row, const Shown& expected) {
    auto actual = shown(row);
    EXPECT_EQ(actual.Text, expected.Text);
    EXPECT_EQ(actual.Colour, expected.Colour) << actual.Colour.name().toStdString();
    EXPECT_EQ(actual.Icon, expected.Icon) << actual.Icon.name().toStdString();
}

class WindowTest : public ::testing::Test {
  protected:
    WindowTest() {
        setAdapter = window.adapterSetter();
        setServer = window.serverSetter();
        setAdapter("NOT_CONNECTED", "");
        setServer("NOT_RUNNING", "");
        settle();
    }
    Window window;
    server::StatusSetter setAdapter, setServer;
};

TEST_F(WindowTest, StartsIdleInGrey) {
    expectShown(window.adapterRow(), {"Adapter - Not connected", statusGrey, statusGrey});
    expectShown(window.serverRow(), {"Server - Not running", statusGrey, statusGrey});
    EXPECT_EQ(window.windowTitle(), "Korrin Client");
}

struct Code {
    bool Adapter;
    std::string Code, Detail;
    Shown Expected;
};

TEST_F(WindowTest, EachCodeShowsItsTextColourAndIcon) {
    const std::vector<Code> cases = {
        {true,
         "CONNECTED",
         "SN-417",
         {"Adapter - Connected to printer SN-417", statusBlack, green}},
        {true, "CONNECTED", "", {"Adapter - Connected to printer ", statusBlack, green}},
        {true,
         "CONNECTION_FAILED",
         "ignored",
         {"Adapter - Failed to reach printer", statusRed, statusRed}},
        {true, "NOT_CONNECTED", "ignored", {"Adapter - Not connected", statusGrey, statusGrey}},
        {false,
         "RUNNING",
         "on port 8000",
         {"Server - Client is running on port 8000", statusBlack, green}},
        {false,
         "FAILED_TO_START",
         "on port 8000",
         {"Server - Client failed to start on port 8000", statusRed, statusRed}},
        {false, "NOT_RUNNING", "ignored", {"Server - Not running", statusGrey, statusGrey}},
        {true,
         "CONNECTED",
         "%v and \"ü\"",
         {"Adapter - Connected to printer %v and \"ü\"", statusBlack, green}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code + " " + c.Detail);
        (c.Adapter ? setAdapter : setServer)(c.Code, c.Detail);
        settle();
        expectShown(c.Adapter ? window.adapterRow() : window.serverRow(), c.Expected);
    }
}

TEST_F(WindowTest, UnknownCodesChangeNothing) {
    setAdapter("CONNECTED", "A1");
    setServer("RUNNING", "on port 8000");
    settle();
    for (const std::string code : {"RUNNING", "FAILED_TO_START", "connected", "CONNECTED ", ""}) {
        setAdapter(code, "x");
    }
    for (const std::string code : {"CONNECTED", "CONNECTION_FAILED", "running", ""}) {
        setServer(code, "x");
    }
    settle();
    expectShown(window.adapterRow(), {"Adapter - Connected to printer A1", statusBlack, green});
    expectShown(window.serverRow(),
                {"Server - Client is running on port 8000", statusBlack, green});
}

TEST_F(WindowTest, SettersWorkFromOtherThreadsAndTheLastAppliedWins) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                setAdapter(i % 2 ? "CONNECTED" : "CONNECTION_FAILED", std::to_string(t));
                setServer("RUNNING", "on port " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::thread([&] { setAdapter("CONNECTED", "last"); }).join();
    settle();
    expectShown(window.adapterRow(), {"Adapter - Connected to printer last", statusBlack, green});
    expectShown(window.serverRow(), {"Server - Client is running on port 199", statusBlack, green});
}

TEST_F(WindowTest, HasAFixedSizeSetByTheHeader) {
    window.show();
    settle();
    ASSERT_EQ(window.devicePixelRatioF(), 1.0);
    EXPECT_EQ(window.width(), 459);  // the 451-wide banner and two margins of 4
    EXPECT_EQ(window.layout()->sizeConstraint(), QLayout::SetFixedSize);
    QSize before = window.size();
    window.resize(900, 600);
    settle();
    EXPECT_EQ(window.size(), before);
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
}

TEST_F(WindowTest, TextsUseTheEmbeddedFontAndTheirSizes) {
    QLabel* versionLabel = nullptr;
    for (auto* label : window.findChildren<QLabel*>()) {
        if (label->text().startsWith("Version")) versionLabel = label;
    }
    ASSERT_TRUE(versionLabel);
    EXPECT_EQ(versionLabel->text(), QString("Version ") + korrin::Version);
    EXPECT_EQ(versionLabel->font().pixelSize(), 9);
    EXPECT_EQ(versionLabel->palette().color(QPalette::WindowText), statusGrey);
    EXPECT_EQ(window.adapterRow().Label->font().pixelSize(), 11);
    EXPECT_EQ(QApplication::font().pixelSize(), 14);
    for (auto* label : {versionLabel, window.adapterRow().Label, window.serverRow().Label}) {
        EXPECT_EQ(QFontInfo(label->font()).family(), "OSP-DIN");
        QFont bold = label->font();
        bold.setBold(true);
        EXPECT_EQ(QFontInfo(bold).family(), "OSP-DIN");
    }
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(Qt::white));
}

TEST(WindowMenu, ARightClickOffersTheDiagnosticsPageAndLeavesTheLayout) {
    std::vector<QUrl> opened;
    Window window([&](const QUrl& url) { opened.push_back(url); });
    EXPECT_EQ(window.contextMenuPolicy(), Qt::ActionsContextMenu);
    auto actions = window.actions();
    // The log has no folder on Linux: it goes to standard error only.
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Check the printer connection…"));
    actions[0]->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("http://127.0.0.1:8000/diagnostics"));
    window.show();
    settle();
    EXPECT_EQ(window.width(), 459);
}

TEST(WindowMenu, SavesASupportReportWhereTheUserSaysOnTheDesktopByDefault) {
    server::Server config;
    config.Printer = support::noPrinter();
    config.Interfaces = [] { return networking::InterfaceAddresses{}; };
    config.SetAdapterStatus = [](const std::string&, const std::string&) {};
    auto diagnostics = std::make_shared<diagnostics::Diagnostics>();
    QTemporaryDir folder;
    QString path = folder.filePath("report.txt");
    QString suggested;
    Window window([](const QUrl&) {},
                  [&] { return diagnostics::supportReport(*diagnostics, config); },
                  [&](QWidget*, const QString& offered) {
                      suggested = offered;
                      return path;
                  });
    QAction* save = nullptr;
    for (auto* action : window.actions()) {
        if (action->text() == QString::fromUtf8("Save a support report…")) save = action;
    }
    ASSERT_NE(save, nullptr);
    logging::log("MARK before the window's report");
    save->trigger();
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(path) && waited.elapsed() < 10000) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(
        text.contains("\n== Diagnostics report (GET /diagnostics) ==\n{\"verdict\":"
                      "\"no-printer-network\""))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QRegularExpression(
        R"(\n== Log: [^\n]*\n(.*\n)*\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} MARK before the window's report\n)")))
        << text.toStdString();

    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    QString expectedFolder = QDir(desktop).exists() ? desktop : QDir::homePath();
    QFileInfo offered(suggested);
    EXPECT_EQ(offered.absolutePath(), QDir(expectedFolder).absolutePath());
    EXPECT_TRUE(offered.fileName().contains(
        QRegularExpression(R"(^korrin-client-report-\d{8}-\d{6}\.txt$)")))
        << suggested.toStdString();
}

TEST(WindowServer, ATakenPortShowsTheFailureInRed) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::address_v4::loopback(), 0});
    int port = taken.local_endpoint().port();

    Window window;
    server::Server config;
    config.Port = port;
    config.Printer = support::noPrinter();
    config.SetAdapterStatus = window.adapterSetter();
    config.SetServerStatus = window.serverSetter();
    window.serverSetter()("NOT_RUNNING", "");
    std::thread(server::Start, config).join();
    settle();
    expectShown(
        window.serverRow(),
        {QString("Server - Client failed to start on port %1").arg(port), statusRed, statusRed});
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    installTheme();
    return RUN_ALL_TESTS();
}
