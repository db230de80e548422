/*
 * Holds outgoing or incoming bytes as a singly linked chain of requests, each of which owns,
 * shares or borrows its memory and shows it as asio buffers. The factories build one request and
 * return it as a queue of one, which callers splice into longer queues without copying bytes.
 * Ownership passes from queue to queue through ref, the pair of end pointers, and the giving queue
 * forgets its chain as it hands it over. A request's completion callback runs when the request is
 * destroyed, so clearing a queue also notifies whoever waits on its requests.
 */
#include "net2/request_queue.h"

#include <boost/iostreams/device/mapped_file.hpp>

#include <cstring>
#include <new>
#include <utility>

#include "kern/callstack.h"
#include "kern/exception.h"
#include "kern/report.h"
#include "net2/detail/assert.h"

namespace net2 {

namespace {

typedef request_queue::callback_t callback_t;

// Owns its text outright, so the caller need not keep anything alive until the request is
// destroyed.
class request_from_string : public request_queue::request {
 public:
  // Swapping with the still empty member moves the text in without copying its bytes and leaves
  // the caller's string empty.
  request_from_string(std::string& text, callback_t callback) : request(std::move(callback)) { text_.swap(text); }
  operator boost::asio::const_buffer() const override { return boost::asio::const_buffer(text_.data(), text_.size()); }
  operator boost::asio::mutable_buffer() override { return boost::asio::mutable_buffer(&text_[0], text_.size()); }

 private:
  std::string text_;
};

// Shares a constant string: the mutable view is the same bytes, for layers that write only into requests they
// were handed for that purpose.
class request_from_shared_string : public request_queue::request {
 public:
  request_from_shared_string(const boost::shared_ptr<const std::string>& text, callback_t callback)
      : request(std::move(callback)), text_(text) {}
  operator boost::asio::const_buffer() const override {
    return boost::asio::const_buffer(text_->data(), text_->size());
  }
  operator boost::asio::mutable_buffer() override {
    return boost::asio::mutable_buffer(const_cast<char*>(text_->data()), text_->size());
  }

 private:
  boost::shared_ptr<const std::string> text_;
};

// Shares ownership of the mapping, which therefore stays alive for as long as the request does.
// The views cover the whole file, with the size asked anew each time.
class request_from_mapped_file : public request_queue::request {
 public:
  request_from_mapped_file(const boost::shared_ptr<boost::iostreams::mapped_file>& file, callback_t callback)
      : request(std::move(callback)), file_(file) {}
  operator boost::asio::const_buffer() const override {
    return boost::asio::const_buffer(file_->const_data(), file_->size());
  }
  // A read-only mapping has no writable data: the pointer is null, the size stays.
  operator boost::asio::mutable_buffer() override {
    char* data = file_->flags() == boost::iostreams::mapped_file::readonly ? nullptr : file_->data();
    return boost::asio::mutable_buffer(data, file_->size());
  }

 private:
  boost::shared_ptr<boost::iostreams::mapped_file> file_;
};

// The holder is a shared_array or a shared_ptr to void; get() is all that the views need from it.
// Neither knows its size, so the length comes from the caller and must not exceed what the holder
// points to.
template <class holder_t>
class request_from_sptr : public request_queue::request {
 public:
  request_from_sptr(holder_t holder, size_t length, callback_t callback)
      : request(std::move(callback)), length_(length), holder_(std::move(holder)) {}
  operator boost::asio::const_buffer() const override { return boost::asio::const_buffer(holder_.get(), length_); }
  operator boost::asio::mutable_buffer() override { return boost::asio::mutable_buffer(holder_.get(), length_); }

 private:
  size_t length_;
  holder_t holder_;
};

// A private copy that follows the object in the same allocation.
class request_from_cloned_data : public request_queue::request {
 public:
  // A type of its own rather than a bare size_t: an operator delete taking a pointer and a size_t
  // would count as the ordinary sized form, not as the partner of the placement new below.
  struct storage_t {
    size_t bytes;
  };

  request_from_cloned_data(const void* data, size_t length, callback_t callback)
      : request(std::move(callback)), length_(length) {
    // With a length of zero the copy is skipped, so data may then be null.
    if (length != 0) std::memcpy(bytes(), data, length);
  }
  operator boost::asio::const_buffer() const override { return boost::asio::const_buffer(bytes(), length_); }
  operator boost::asio::mutable_buffer() override { return boost::asio::mutable_buffer(bytes(), length_); }

  // One allocation holds the object and its bytes: a clone of 100 bytes asks for the object's size
  // plus 100.
  static void* operator new(size_t object_size, storage_t storage) {
    return ::operator new(object_size + storage.bytes);
  }
  // Called by the language only when the constructor throws after the placement new above; the
  // form below serves a normal delete.
  static void operator delete(void* memory, storage_t) { ::operator delete(memory); }
  static void operator delete(void* memory) { ::operator delete(memory); }

 private:
  // The bytes start right after the object, where this + 1 points. That holds only while this is
  // the most derived class, since object_size counts the whole object.
  char* bytes() const { return reinterpret_cast<char*>(const_cast<request_from_cloned_data*>(this) + 1); }

  size_t length_;
};

// Borrows the caller's memory: nothing is copied or freed, so the memory must stay valid until the
// request is destroyed.
class request_from_mutable_data : public request_queue::request {
 public:
  request_from_mutable_data(void* data, size_t length, callback_t callback)
      : request(std::move(callback)), length_(length), data_(data) {}
  operator boost::asio::const_buffer() const override { return boost::asio::const_buffer(data_, length_); }
  operator boost::asio::mutable_buffer() override { return boost::asio::mutable_buffer(data_, length_); }

 private:
  size_t length_;
  void* data_;
};

// Borrows memory too, but only for reading; asking for the mutable view raises an exception
// instead of casting the const away.
class request_from_const_data : public request_queue::request {
 public:
  request_from_const_data(const void* data, size_t length, callback_t callback)
      : request(std::move(callback)), length_(length), data_(data) {}
  operator boost::asio::const_buffer() const override { return boost::asio::const_buffer(data_, length_); }
  operator boost::asio::mutable_buffer() override {
    KERN_RAISE(BUG_exception, "mutable buffer not available for constant request");
  }

 private:
  size_t length_;
  const void* data_;
};

// The request is both first and last of the new queue, which becomes its owner.
request_queue one(request_queue::request* made) { return request_queue::ref{made, made}; }

}  // namespace

// ---- queue ----

request_queue::iterator& request_queue::iterator::operator++() {
  at_ = at_->link_;
  return *this;
}

request_queue& request_queue::operator=(request_queue&& other) noexcept {
  if (&other == this) return *this;
  // The cast empties the other queue before the assignment below adopts its chain, so no request
  // has two owners.
  return *this = static_cast<ref>(other);
}

request_queue& request_queue::operator=(ref other) noexcept {
  // The requests held until now are destroyed first, and their callbacks run before the new chain
  // is in place.
  clear();
  first_ = other.first;
  last_ = other.last;
  return *this;
}

// Gives the chain away: the result must be adopted by a queue, as this one will no longer destroy
// its requests.
request_queue::operator ref() noexcept {
  const ref out{first_, last_};
  forget();
  return out;
}

void request_queue::push_back(request_queue& other) noexcept {
  if (&other == this) return;
  push_back(static_cast<ref>(other));
}

void request_queue::push_back(ref other) noexcept {
  if (other.first == nullptr) return;
  if (last_ == nullptr) {
    first_ = other.first;
  } else {
    // Splices the whole chain by one link, whatever its length: A, B followed by C, D becomes A,
    // B, C, D with D as the last.
    last_->link_ = other.first;
  }
  last_ = other.last;
}

void request_queue::push_front(request_queue& other) noexcept {
  if (&other == this) return;
  push_front(static_cast<ref>(other));
}

void request_queue::push_front(ref other) noexcept {
  if (other.first == nullptr) return;
  other.last->link_ = first_;
  first_ = other.first;
  // The end moves only if this queue was empty; otherwise its old last request is still the last.
  if (last_ == nullptr) last_ = other.last;
}

request_queue request_queue::pop_front() {
  NET2_ASSERT(first_ != nullptr, "pop front for empty queue");
  request* head = first_;
  first_ = head->link_;
  if (first_ == nullptr) last_ = nullptr;
  // The link is cut so that the returned queue ends at this request and does not reach into the
  // rest of the chain.
  head->link_ = nullptr;
  return ref{head, head};
}

void request_queue::clear() noexcept {
  request* at = first_;
  // The queue lets go of the chain before destroying it, because destroying a request runs a
  // callback, which may come back to this queue.
  forget();
  while (at != nullptr) {
    // Read before the request is destroyed, as the link goes away with it.
    request* next = at->link_;
    request::destroy(at);
    at = next;
  }
}

request_queue request_queue::clone() const {
  KERN_CATCH_POINT();
  request_queue copy;
  for (const request& r : *this) {
    const boost::asio::const_buffer bytes = r;
    // Each copy owns its bytes, even where the source only borrows or shares them. It gets an
    // empty callback, so the completion of the original is not reported a second time.
    copy.push_back(request::create_cloned(bytes.data(), bytes.size(), callback_t()));
  }
  return copy;
}

size_t request_queue::data_size() const {
  size_t total = 0;
  for (const request& r : *this) total += static_cast<boost::asio::const_buffer>(r).size();
  return total;
}

// ---- requests ----

request_queue::request::~request() {
  // The derived part, with any string or shared holder in it, is already destroyed here, so the
  // callback runs after the request has let go of its data.
  if (!callback_) return;
  try {
    callback_(sent_);
  } catch (...) {
    // An exception must not leave a destructor, which would end the process, so it is reported and
    // dropped.
    report_caught_exception(1, "[Request] Request callback handler has failed because of %s");
  }
}

void request_queue::request::destroy(request* victim) noexcept { delete victim; }

request_queue request_queue::request::create(size_t size, callback_t callback) {
  // The size is passed twice: once to allocate the bytes behind the object, once as the bound that
  // the advance methods check. The request starts with an empty view.
  return one(new (request_with_reserved_size::storage_t{size}) request_with_reserved_size(size, std::move(callback)));
}

request_queue request_queue::request::take(std::string& text, callback_t callback) {
  return one(new request_from_string(text, std::move(callback)));
}

request_queue request_queue::request::create_sptr(const boost::shared_ptr<const std::string>& text,
                                                  callback_t callback) {
  return one(new request_from_shared_string(text, std::move(callback)));
}

request_queue request_queue::request::create_sptr(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                                                  callback_t callback) {
  return one(new request_from_mapped_file(file, std::move(callback)));
}

request_queue request_queue::request::create_sptr(const boost::shared_array<char>& array, size_t length,
                                                  callback_t callback) {
  return one(new request_from_sptr<boost::shared_array<char>>(array, length, std::move(callback)));
}

request_queue request_queue::request::create_sptr(boost::shared_ptr<void> pointer, size_t length,
                                                  callback_t callback) {
  return one(new request_from_sptr<boost::shared_ptr<void>>(std::move(pointer), length, std::move(callback)));
}

request_queue request_queue::request::create_cloned(const void* data, size_t length, callback_t callback) {
  return one(new (request_from_cloned_data::storage_t{length})
                 request_from_cloned_data(data, length, std::move(callback)));
}

request_queue request_queue::request::create_cloned(const char* text, callback_t callback) {
  // The terminating zero is not part of the request: "abc" gives three bytes. The text must not be
  // null.
  return create_cloned(text, std::strlen(text), std::move(callback));
}

request_queue request_queue::request::wrap_mutable_buf(void* data, size_t length, callback_t callback) {
  return one(new request_from_mutable_data(data, length, std::move(callback)));
}

request_queue request_queue::request::wrap_mutable_buf(char* text, callback_t callback) {
  return wrap_mutable_buf(text, std::strlen(text), std::move(callback));
}

request_queue request_queue::request::wrap_const_buf(const void* data, size_t length, callback_t callback) {
  return one(new request_from_const_data(data, length, std::move(callback)));
}

request_queue request_queue::request::wrap_const_buf(const char* text, callback_t callback) {
  return wrap_const_buf(text, std::strlen(text), std::move(callback));
}

// ---- reserved size ----

request_with_reserved_size::request_with_reserved_size(size_t size, request_queue::callback_t callback)
    : request(std::move(callback)), size_(size), real_begin_(storage()), real_end_(storage()) {}

void* request_with_reserved_size::operator new(size_t object_size, storage_t storage) {
  return ::operator new(object_size + storage.bytes);
}

void request_with_reserved_size::operator delete(void* memory, storage_t) { ::operator delete(memory); }

void request_with_reserved_size::operator delete(void* memory) { ::operator delete(memory); }

request_with_reserved_size::operator boost::asio::const_buffer() const {
  return boost::asio::const_buffer(real_begin_, static_cast<size_t>(real_end_ - real_begin_));
}

request_with_reserved_size::operator boost::asio::mutable_buffer() {
  return boost::asio::mutable_buffer(real_begin_, static_cast<size_t>(real_end_ - real_begin_));
}

// Compared as offsets from the storage's start, so that no pointer is formed outside the allocation.
void request_with_reserved_size::advance_end(long sz) {
  // The step may be negative, to shorten the view. With 100 bytes reserved, a new request advanced
  // by 60 shows bytes 0 to 59; a further 41 would give 101 and fail the first check.
  const long end = (real_end_ - storage()) + sz;
  NET2_ASSERT(end <= static_cast<long>(size_), "Check that we have not violated bottom bound of buffer's request");
  // The end must stay past the begin, so a move cannot leave the view empty.
  NET2_ASSERT(end > real_begin_ - storage(), "Check that we have not violated real begin of request buffer");
  real_end_ = storage() + end;
}

void request_with_reserved_size::advance_begin(long sz) {
  // A positive step drops bytes from the front and a negative one takes them back: with a view of
  // 0 to 60, a step of 10 leaves 50 bytes, and -10 restores them.
  const long begin = (real_begin_ - storage()) + sz;
  NET2_ASSERT(begin >= 0, "Check that we have not violated top bound of buffer's request");
  // On a new request begin and end coincide, so the end has to be advanced before the begin can
  // move.
  NET2_ASSERT(begin < real_end_ - storage(), "Check that we have not violated real end of request buffer");
  real_begin_ = storage() + begin;
}

}  // namespace net2
