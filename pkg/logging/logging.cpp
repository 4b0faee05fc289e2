#include "logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <deque>
#include <mutex>

#include "sink.h"

namespace logging {
namespace {

// The last lines written, as written, for a support report: bounded in bytes as well as in
// lines, since one line may carry a printer's whole error body.
class RecentSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string text;
        text.reserve(bytes_);
        for (const auto& line : lines_) text += line;
        return text;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::string line(formatted.data(), std::min(formatted.size(), RecentBytes));
        if (line.back() != '\n') line.back() = '\n';
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        while (bytes_ > RecentBytes || lines_.size() > RecentLineCount) {
            bytes_ -= lines_.front().size();
            lines_.pop_front();
        }
    }
    void flush_() override {}

  private:
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
};

struct Made {
    std::shared_ptr<RecentSink> Recent = std::make_shared<RecentSink>();
    spdlog::logger* Logger;
};

// Never destroyed: server threads may still log while the process exits.
Made& made() {
    static Made* const once = [] {
        auto* fresh = new Made;
        fresh->Logger = new spdlog::logger("korrin", {logSink(), fresh->Recent});
        // A plain newline on every platform (spdlog's default on Windows is CR LF).
        fresh->Logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
        fresh->Logger->flush_on(spdlog::level::trace);
        return fresh;
    }();
    return *once;
}

}  // namespace

spdlog::logger& logger() { return *made().Logger; }

std::string recentLines() { return made().Recent->text(); }

}  // namespace logging
