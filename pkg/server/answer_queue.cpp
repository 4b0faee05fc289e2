#include "answer_queue.h"

namespace server {

void AnswerQueue::Push(std::string bytes) {
    size_ += bytes.size();
    pieces_.push_back(std::move(bytes));
}

std::span<const boost::asio::const_buffer> AnswerQueue::Front() {
    std::size_t count = 0;
    for (auto it = pieces_.begin(); it != pieces_.end() && count < front_.size(); ++it) {
        std::size_t skip = count == 0 ? sent_ : 0;
        front_[count++] = boost::asio::buffer(it->data() + skip, it->size() - skip);
    }
    return {front_.data(), count};
}

void AnswerQueue::Consume(std::size_t count) {
    size_ -= count;
    while (count > 0) {
        std::size_t left = pieces_.front().size() - sent_;
        if (count < left) {
            sent_ += count;
            return;
        }
        count -= left;
        sent_ = 0;
        pieces_.pop_front();
    }
}

}  // namespace server
