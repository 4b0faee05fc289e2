#pragma once

#include <cstdio>
#include <string>

namespace support {

// Sends this process's standard error to a file until text() or destruction, so tests can
// read what the logger wrote.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far; capturing ends.
    std::string text();

  private:
    void restore();
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace support
