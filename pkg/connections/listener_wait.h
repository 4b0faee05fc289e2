#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "networking/socket.h"

namespace connections {

// Where the idle connection threads wait together on the listeners: a connection wakes one of
// them, which takes it unless a thread back from its connection took it first. Where the
// system can tell, the one woken is the one that began to wait last, whose core is still warm
// from the connection it served last.
class ListenerWait {
  public:
    static constexpr std::chrono::milliseconds Forever{-1};

    explicit ListenerWait(const std::vector<networking::NativeSocket>& listeners);
    ~ListenerWait();
    ListenerWait(const ListenerWait&) = delete;
    ListenerWait& operator=(const ListenerWait&) = delete;

    // Whether the system gave what the waits need.
    explicit operator bool() const;
    // Which listener became ready within (or Forever): a connection came, or it failed. No
    // other waiting thread is woken for it until done.
    std::optional<std::size_t> wait(std::chrono::milliseconds within);
    // After a wait that named the listener, once its connection is taken or its failure known.
    void done(std::size_t listener);
    // Until a connection waits on one of the listeners, taking none and waking none.
    void watch();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace connections
