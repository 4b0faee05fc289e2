// A browser that stops sending in the middle of an upload holds nothing past the call's limit.
#include <gtest/gtest.h>

#include <thread>

#include "support/bridge.h"
#include "support/process.h"
#include "support/rig.h"

namespace {

using namespace std::chrono_literals;
using support::Rig;

TEST(Deadlines, AStalledUploadEndsAtTheLimitAndFreesItsConnections) {
    Rig rig;
    rig.printer.script("/file", {200, "stored"});
    // One call first, so that what the first call makes once is there before the count.
    ASSERT_EQ(support::request(rig.bridge.Port, "POST", "/file", "x").result_int(), 200);
    std::this_thread::sleep_for(200ms);
    int threads = support::threadCount();
    int descriptors = support::openDescriptors();

    auto start = std::chrono::steady_clock::now();
    {
        support::Connection browser(rig.bridge.Port);
        browser.send(
            "POST /file HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 10485760\r\n\r\n" +
            std::string(1 << 20, 'x'));
        auto response = browser.receive();  // the rest never comes; the connection stays open
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(response.result_int(), 500);
        EXPECT_EQ(response.body(), "reading the request body: timed out");
        EXPECT_GE(took, 59.5);
        EXPECT_LE(took, 63.0);
        // The bridge closed it before answering; the printer's own thread notices a moment later.
        for (int i = 0; i < 100 && rig.printer.openConnections() > 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(rig.printer.openConnections(), 0);
    }
    for (int i = 0;
         i < 200 && (support::threadCount() > threads || support::openDescriptors() > descriptors);
         ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(support::threadCount(), threads);
    EXPECT_EQ(support::openDescriptors(), descriptors);
}

}  // namespace
