// A bounded record of a sequence: its first entries, its last entries and how many there were
// in all, so that a report of an item that logged millions of lines stays small.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bounds.h"

namespace kivhost {

template <typename T>
class HeadTail {
  public:
    // The entry to fill in for the next one. Once the head is full the oldest of the tail is
    // reused, so its strings keep their capacity and a long run allocates nothing more.
    T &next() {
        ++total_;
        if (head_.size() < bounds::kKeptHead) return head_.emplace_back();
        if (tail_.size() < bounds::kKeptTail) return tail_.emplace_back();
        T &slot = tail_[next_tail_];
        next_tail_ = (next_tail_ + 1) % tail_.size();
        return slot;
    }

    // One more entry in the total, none kept.
    void count() { ++total_; }

    uint64_t total() const { return total_; }
    uint64_t omitted() const { return total_ - head_.size() - tail_.size(); }

    // The kept entries in the order they came.
    std::vector<T> in_order() const {
        std::vector<T> out(head_);
        for (size_t i = 0; i < tail_.size(); ++i) out.push_back(tail_[(next_tail_ + i) % tail_.size()]);
        return out;
    }

    void clear() {
        head_.clear();
        tail_.clear();
        next_tail_ = 0;
        total_ = 0;
    }

  private:
    std::vector<T> head_, tail_;
    size_t next_tail_ = 0;
    uint64_t total_ = 0;
};

}  // namespace kivhost
