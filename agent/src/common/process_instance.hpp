#pragma once
// One object of a kind that the whole process shares (a cache, a service
// with its threads), owned by whoever created it: the program's start-up
// context, or a test. Code that cannot be handed the object finds it through
// current(). At most one owner of a kind holds its object at a time; the
// object lives exactly as long as its owner.

#include <atomic>
#include <stdexcept>
#include <utility>

namespace kavlud {

template <class T>
class ProcessInstance {
 public:
  // Creates the object and makes it the current one. Throws std::logic_error
  // while another owner of the kind exists.
  template <class... Args>
  explicit ProcessInstance(Args&&... args) : value_(std::forward<Args>(args)...) {
    T* expected = nullptr;
    if (!current_.compare_exchange_strong(expected, &value_, std::memory_order_acq_rel)) {
      throw std::logic_error("a process-wide object of this kind exists already");
    }
  }
  ProcessInstance(const ProcessInstance&) = delete;
  ProcessInstance& operator=(const ProcessInstance&) = delete;
  // The object stops being current before it is destroyed.
  ~ProcessInstance() { current_.store(nullptr, std::memory_order_release); }

  [[nodiscard]] T& get() noexcept { return value_; }
  [[nodiscard]] T* operator->() noexcept { return &value_; }

  // The object of the owner that exists now, or nullptr.
  [[nodiscard]] static T* current() noexcept { return current_.load(std::memory_order_acquire); }

 private:
  T value_;
  static inline std::atomic<T*> current_{nullptr};
};

}  // namespace kavlud
