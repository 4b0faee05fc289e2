#pragma once

#include <chrono>
#include <memory>

#include "networking/socket.h"

namespace server {

// Where the idle connection threads wait together on a listener: a connection wakes one of
// them, which takes it. Where the system can tell, the one woken is the one that began to wait
// last, whose core is still warm from the connection it served last.
class ListenerWait {
  public:
    explicit ListenerWait(networking::NativeSocket listener);
    ~ListenerWait();
    ListenerWait(const ListenerWait&) = delete;
    ListenerWait& operator=(const ListenerWait&) = delete;

    static constexpr std::chrono::milliseconds Forever{-1};

    // Whether the listener became ready within (or Forever): a connection came, or it failed.
    // No other waiting thread is woken for the same readiness until Done.
    bool Wait(std::chrono::milliseconds within);
    // After a Wait that was true, once the connection is taken or the failure known.
    void Done();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace server
