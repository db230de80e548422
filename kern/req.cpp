/*
 * Gives message buffers an owned or borrowed block of bytes and chains them in a first-in,
 * first-out queue through the link each buffer carries.
 */
#include "kern/req.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/exception.h"

namespace base_n {

req_t::req_t(lstr_t bytes, c_type how, int tag) : tag(tag), size(bytes.length) {
  KERN_CATCH_POINT();
  if (how == refer) {
    data = const_cast<char*>(bytes.data);
    return;
  }
  block_ = new char[size];
  // An empty input may come with null data, which memcpy must not get; the zero-length block is
  // still non-null, so the buffer counts as owned.
  if (size != 0) std::memcpy(block_, bytes.data, size);
  data = block_;
}

req_t::req_t(size_t size, int tag) : tag(tag), size(size) {
  KERN_CATCH_POINT();
  block_ = new char[size];
  data = block_;
}

req_t::~req_t() {
  KERN_CATCH_POINT();
  delete[] block_;
}

void msg_queue_t::push(msg_t* element) {
  check();
  if (element == nullptr) return;
  // Overwrites the link, so the element must not be in a queue already.
  element->link_ = nullptr;
  if (tail_ == nullptr)
    head_ = element;
  else
    tail_->link_ = element;
  tail_ = element;
}

msg_t* msg_queue_t::pop() {
  check();
  msg_t* element = head_;
  if (element == nullptr) return nullptr;
  head_ = element->link_;
  // Without this, tail_ would keep pointing at the removed buffer and the next check would abort.
  if (head_ == nullptr) tail_ = nullptr;
  element->link_ = element;
  return element;
}

msg_t* msg_queue_t::top() const {
  check();
  return head_;
}

bool msg_queue_t::empty() const {
  check();
  return head_ == nullptr;
}

// A queue whose ends disagree has lost buffers or will walk freed memory: going on would corrupt more.
void msg_queue_t::check() const {
  if ((head_ == nullptr) == (tail_ == nullptr)) return;
  std::fputs("Queue inconsistency detected!\n", stderr);
  std::abort();
}

}  // namespace base_n
