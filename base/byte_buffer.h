#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace kx::base {

// A growable run of bytes that, unlike std::string, does not zero what it is about to overwrite:
// /proc files are read straight into the free tail. Growth goes through realloc, which moves
// large blocks by remapping pages rather than copying them.
class byte_buffer {
 public:
  byte_buffer() = default;

  const char* data() const { return data_.get(); }
  // Writable content, for callers that transform what they read in place.
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

  void clear() { size_ = 0; }

  // Makes room for at least `extra` more bytes past size(); aborts if memory cannot be had.
  void reserve_extra(std::size_t extra);
  // The writable tail, capacity() - size() bytes long.
  char* tail() { return data_.get() + size_; }
  std::size_t tail_size() const { return capacity_ - size_; }
  // Marks `n` bytes of the tail as filled.
  void commit(std::size_t n) { size_ += n; }

 private:
  struct freer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freer> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kx::base
