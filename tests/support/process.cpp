#include "process.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

namespace support {

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

int openDescriptors(const std::string& kind) {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    for (dirent* entry; (entry = readdir(folder));) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (entry->d_name[0] != '.' && readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind(kind, 0) == 0) {
            ++count;
        }
    }
    closedir(folder);
    return count;
}

}  // namespace support
