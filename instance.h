#pragma once

#include <functional>
#include <memory>

// This user session's one running Korrin Client. While it lives, a second start and the
// installer can reach it: the one to bring its window to the front, the other to close it as
// the user would.
class Instance {
  public:
    virtual ~Instance() = default;
    // show: bring the window to the front; close: close it, which ends the program.
    virtual void listen(std::function<void()> show, std::function<void()> close) = 0;
};

// Claims the session's instance. Nothing when another copy holds it; that copy has then been
// asked to bring its window to the front.
std::unique_ptr<Instance> claimInstance();
