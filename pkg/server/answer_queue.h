#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <list>
#include <span>
#include <string>

namespace server {

// The bytes of a streamed answer that the browser has not taken yet, in the order queued.
class AnswerQueue {
  public:
    void Push(std::string bytes);
    std::size_t Size() const { return size_; }
    bool Empty() const { return pieces_.empty(); }
    // The first of the waiting bytes, as buffers for one gathered write.
    std::span<const boost::asio::const_buffer> Front();
    // Drops count bytes from the front, once they were sent.
    void Consume(std::size_t count);

  private:
    // A list, since a deque allocates even when empty.
    std::list<std::string> pieces_;
    std::size_t sent_ = 0;  // of the first of them
    std::size_t size_ = 0;
    std::array<boost::asio::const_buffer, 32> front_;
};

}  // namespace server
