#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace tarvello {

// A fixed array of zeroed elements that costs memory only where it is written: a large
// calloc hands out fresh pages the system fills with zeros on first touch, where a vector
// would write every element at once. A queue long enough for any burst then costs what
// bursts have filled.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "zero bytes must be a valid element");

 public:
  explicit ZeroedArray(std::size_t size)
      : elements_(static_cast<T*>(std::calloc(size, sizeof(T)))), size_(size) {
    if (elements_ == nullptr) throw std::bad_alloc();
  }

  T& operator[](std::size_t index) { return elements_.get()[index]; }
  const T& operator[](std::size_t index) const { return elements_.get()[index]; }
  T* data() { return elements_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(T* elements) const { std::free(elements); }
  };
  std::unique_ptr<T, Free> elements_;
  std::size_t size_;
};

}  // namespace tarvello
