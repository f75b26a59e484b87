/*
 * Grows byte_buffer storage with realloc, at least doubling the capacity each time.
 */
#include "base/byte_buffer.h"

#include <algorithm>

#include "base/allocation.h"

namespace kx::base {

void byte_buffer::reserve_extra(std::size_t extra) {
  if (capacity_ - size_ >= extra) {
    return;
  }
  const std::size_t wanted = std::max(size_ + extra, capacity_ * 2);
  void* grown = std::realloc(data_.get(), wanted);
  if (grown == nullptr) {
    abort_allocation_failure(wanted);
  }
  // Release before reset, because realloc already freed or reused the old block.
  static_cast<void>(data_.release());
  data_.reset(static_cast<char*>(grown));
  capacity_ = wanted;
}

}  // namespace kx::base
