#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace processor {

// A reference-counted record shared between holders, possibly on different threads. The
// value is destroyed with the last strong reference, the record with the last weak one; all
// strong holders together own one weak reference, and nothing else takes one.
template <class T>
class Shared {
 public:
  template <class... Args>
  static Shared make(Args&&... args) {
    Shared shared;
    shared.block_ = new Block{};
    shared.block_->value.emplace(std::forward<Args>(args)...);
    return shared;
  }

  Shared() = default;
  Shared(const Shared& other) : block_(other.block_) {
    // A new holder is made from an existing one, so the count is already above 0 and no
    // ordering is needed.
    if (block_ != nullptr) block_->strong.fetch_add(1, std::memory_order_relaxed);
  }
  Shared(Shared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Shared& operator=(Shared other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Shared() { release(); }

  T& operator*() const { return *block_->value; }
  T* operator->() const { return &*block_->value; }
  explicit operator bool() const { return block_ != nullptr; }

  std::uint64_t strong_count() const { return block_->strong.load(std::memory_order_acquire); }
  std::uint64_t weak_count() const { return block_->weak.load(std::memory_order_acquire); }

 private:
  struct Block {
    std::atomic<std::uint64_t> strong{1};
    std::atomic<std::uint64_t> weak{1};
    std::optional<T> value;
  };

  // Acquire-release decrements: every holder's use of the value happens before the
  // destruction by the holder that drops the count to 0.
  void release() {
    Block* block = std::exchange(block_, nullptr);
    if (block == nullptr || block->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    block->value.reset();
    if (block->weak.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete block;
  }

  Block* block_ = nullptr;
};

}  // namespace processor
