#pragma once

// Message buffers of the base library and the intrusive queue that chains them without extra allocation.

#include <cstddef>

#include "kern/common.h"
#include "kern/lstr.h"

namespace base_n {

class msg_queue_t;

// The queue link lives in the buffer. It points to the buffer itself while the buffer is in no queue, is null for
// the last buffer of a queue and points to the next buffer otherwise.
class msg_t : public virtual if_root_t, public virtual noncopyable_t {
public:
  msg_t() : link_(this) {}
  ~msg_t() override = default;

  const msg_t* link() const { return link_; }

private:
  friend class msg_queue_t;
  msg_t* link_;
};

// One contiguous run of bytes with a tag, in a block the buffer owns or over bytes that belong to someone else.
// Used by one thread at a time; created with new and deleted by whoever takes it out of a queue.
class req_t : public msg_t {
public:
  // How the constructor takes the bytes it is given: refer leaves them where they are (the caller keeps them
  // valid for the buffer's life); any other value copies them into an owned block.
  enum c_type { refer = 0, copy = 2 };

  req_t() = default;
  req_t(lstr_t bytes, c_type how, int tag);
  // An owned block of size bytes, not initialised.
  req_t(size_t size, int tag);
  ~req_t() override;

  virtual bool is_borrowed() const { return block_ == nullptr; }

  // Open to the buffer's users: a compressor writes into the data of a block it made and trims the size.
  int tag = 0;
  size_t size = 0;
  char* data = nullptr;

private:
  char* block_ = nullptr;
};

// An intrusive queue of buffers; it does not own them: whoever pops a buffer deletes it or queues it elsewhere.
// Every operation first checks that head and tail are both set or both null; a broken queue ends the process
// with "Queue inconsistency detected!".
class msg_queue_t {
public:
  // Ignores a null element.
  void push(msg_t* element);
  // Null when empty; the removed element's link points to itself again.
  msg_t* pop();
  msg_t* top() const;
  bool empty() const;

private:
  void check() const;

  msg_t* head_ = nullptr;
  msg_t* tail_ = nullptr;
};

}  // namespace base_n
