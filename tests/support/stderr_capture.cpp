#include "stderr_capture.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace support {

StderrCapture::StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    restore();
    if (file_) std::fclose(file_);
}

void StderrCapture::restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
}

std::string StderrCapture::text() {
    restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
        text.append(buffer, n);
    return text;
}

}  // namespace support
