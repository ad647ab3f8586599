// First-in first-out sample buffers shared between a Python buffer object and
// the data collectors built on it. Copies of a SharedBuffer share one queue and
// one modification counter (`sequence`): every push, pop_all and clear, and
// every pop_latest that removed something, adds exactly one, so a reader that
// sees the same value twice knows nothing changed in between.
//
// The queue's mutex is held only while records are moved in or out; callers
// turn records into Python objects after it is released.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace talu7 {

// The most records a collector keeps in one buffer: a push beyond it drops the oldest.
inline constexpr size_t kCollectorBufferBound = 1000;

// A ring of records in a vector: slots before the write position wrap around,
// so removing the oldest and appending never moves the others. It grows only
// while it holds fewer slots than records it has to keep.
template <class T>
class RecordRing {
  public:
    void reserve(size_t n) { slots_.reserve(n); }
    size_t size() const { return size_; }
    size_t capacity() const { return slots_.capacity(); }

    void push_back(T record) {
        if (size_ < slots_.size()) {
            slots_[(head_ + size_) % slots_.size()] = std::move(record);
        } else {
            // Every slot is taken: make the oldest the first so that the new
            // slot follows the newest record.
            std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_),
                        slots_.end());
            head_ = 0;
            slots_.push_back(std::move(record));
        }
        ++size_;
    }

    void pop_front() {
        slots_[head_] = T{};  // the dropped record's storage goes now, not at the next push
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }

    // Moves the newest `n` (<= size) records out, oldest first.
    std::vector<T> take_back(size_t n) {
        std::vector<T> out;
        out.reserve(n);
        for (size_t i = size_ - n; i < size_; ++i) out.push_back(std::move(at(i)));
        if (n == size_) {
            clear();
            return out;
        }
        for (size_t i = size_ - n; i < size_; ++i) at(i) = T{};
        size_ -= n;
        return out;
    }

    const T& back() const { return at(size_ - 1); }

    void clear() {
        slots_.clear();  // keeps the reserved room
        head_ = 0;
        size_ = 0;
    }

  private:
    T& at(size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const T& at(size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
};

template <class T>
class SharedBuffer {
  public:
    // Room for min(max_size, kCollectorBufferBound) records: the most a
    // collector ever keeps, whatever `max_size` asks for.
    SharedBuffer() : SharedBuffer(0) {}
    explicit SharedBuffer(uint64_t max_size) : state_(std::make_shared<State>()) {
        state_->ring.reserve(
            static_cast<size_t>(std::min<uint64_t>(max_size, kCollectorBufferBound)));
    }

    // Appends `record`, first dropping the oldest when `bound` or more are held.
    void push(T record, size_t bound) {
        std::lock_guard lock(state_->m);
        if (state_->ring.size() >= bound && state_->ring.size() > 0) state_->ring.pop_front();
        state_->ring.push_back(std::move(record));
        state_->sequence.fetch_add(1, std::memory_order_acq_rel);
    }

    std::vector<T> pop_all() {
        std::vector<T> out;
        {
            std::lock_guard lock(state_->m);
            out = state_->ring.take_back(state_->ring.size());
        }
        state_->sequence.fetch_add(1, std::memory_order_acq_rel);
        return out;
    }

    // The newest min(count, length) records, oldest of them first.
    std::vector<T> pop_latest(uint64_t count) {
        std::lock_guard lock(state_->m);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, state_->ring.size()));
        if (n == 0) return {};
        std::vector<T> out = state_->ring.take_back(n);
        state_->sequence.fetch_add(1, std::memory_order_acq_rel);
        return out;
    }

    std::optional<T> peek_latest() const {
        std::lock_guard lock(state_->m);
        if (state_->ring.size() == 0) return std::nullopt;
        return state_->ring.back();
    }

    size_t len() const {
        std::lock_guard lock(state_->m);
        return state_->ring.size();
    }
    bool is_empty() const { return len() == 0; }

    void clear() {
        {
            std::lock_guard lock(state_->m);
            state_->ring.clear();
        }
        state_->sequence.fetch_add(1, std::memory_order_acq_rel);
    }

    uint64_t sequence() const { return state_->sequence.load(std::memory_order_acquire); }

    // Slots the queue holds room for (tests: reservation and growth).
    size_t capacity() const {
        std::lock_guard lock(state_->m);
        return state_->ring.capacity();
    }

  private:
    struct State {
        mutable std::mutex m;
        RecordRing<T> ring;
        std::atomic<uint64_t> sequence{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace talu7
