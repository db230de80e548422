#pragma once

// The buffer type of the server connection's network stack: a move-only queue of requests, each one run of bytes
// with the way it is held and an optional completion callback.
//
// A queue has one owner at a time and no lock. Passing, returning or assigning a queue moves its requests and
// leaves the source empty; splicing is constant time and copies no byte. The queue owns its requests: whatever it
// still holds when it is cleared, assigned over or destroyed is destroyed with it.
//
// A request's completion callback is its only report to its producer. It runs exactly once, on the thread that
// destroys the request, after the request's own holdings are released (it must not read the bytes; for the
// wrapping kinds it says that the caller's memory is free again). Its argument is true only when the request was
// marked as sent. An exception it raises is logged "[Request] Request callback handler has failed because of %s"
// and goes no further, so the rest of a queue is still destroyed and completed.

#include <boost/asio/buffer.hpp>
#include <boost/function.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <iterator>
#include <string>

namespace boost {
namespace iostreams {
class mapped_file;
}  // namespace iostreams
}  // namespace boost

namespace net2 {

class request_queue {
 public:
  class request;
  typedef boost::function<void(bool)> callback_t;

  // The two pointers through which a queue travels when it is passed by value (see operator ref).
  struct ref {
    request* first;
    request* last;
  };

  class iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef request value_type;
    typedef std::ptrdiff_t difference_type;
    typedef request* pointer;
    typedef request& reference;

    explicit iterator(request* at) : at_(at) {}
    request& operator*() const { return *at_; }
    request* operator->() const { return at_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    request* at_;
  };

  request_queue() = default;
  request_queue(request_queue&& other) noexcept : first_(other.first_), last_(other.last_) { other.forget(); }
  request_queue(ref other) noexcept : first_(other.first), last_(other.last) {}
  request_queue(const request_queue&) = delete;
  ~request_queue() { clear(); }

  // Destroys the queue's own requests first, then takes over the other's.
  request_queue& operator=(request_queue&& other) noexcept;
  request_queue& operator=(ref other) noexcept;
  request_queue& operator=(const request_queue&) = delete;

  // Gives up every request; the queue is empty afterwards.
  operator ref() noexcept;

  // Appends or prepends every request of the other queue, in order; the other queue is empty afterwards.
  void push_back(request_queue& other) noexcept;
  void push_back(request_queue&& other) noexcept { push_back(other); }
  void push_back(ref other) noexcept;
  void push_front(request_queue& other) noexcept;
  void push_front(request_queue&& other) noexcept { push_front(other); }
  void push_front(ref other) noexcept;

  // The first request as a one-request queue. The queue must not be empty ("pop front for empty queue").
  request_queue pop_front();

  // Destroys every request from the first to the last, running their callbacks.
  void clear() noexcept;

  // A copy of every request's bytes, in order, as cloned-data requests without callbacks.
  request_queue clone() const;

  // The sum of the lengths of the requests' read-only views.
  size_t data_size() const;

  bool empty() const { return first_ == nullptr; }
  request& front() const { return *first_; }
  request& back() const { return *last_; }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  void forget() noexcept { first_ = last_ = nullptr; }

  // Both null or both set; last_->link_ is null.
  request* first_ = nullptr;
  request* last_ = nullptr;
};

// The base of every request kind. Requests are made only by the factories below, each into a one-request queue,
// and destroyed only by the queue that holds them.
class request_queue::request {
 public:
  request(const request&) = delete;
  request& operator=(const request&) = delete;

  // The bytes, read-only.
  virtual operator boost::asio::const_buffer() const = 0;
  // The same bytes, writable. A constant-data request raises BUG_exception "mutable buffer not available for
  // constant request"; a read-only mapped file gives a null pointer and its size.
  virtual operator boost::asio::mutable_buffer() = 0;

  // Records that the request's bytes were written: its callback will receive true.
  void mark_as_send() { sent_ = true; }
  bool is_sent() const { return sent_; }

  // The producer's callback. A filter that replaces the request by its own output moves it onto that output.
  callback_t& callback() { return callback_; }

  // Destroys the request (running its callback) and frees it as its factory allocated it; null is ignored.
  static void destroy(request* victim) noexcept;

  // A window over `size` bytes of own storage, in one allocation with the request; the window starts empty.
  static request_queue create(size_t size, callback_t callback);
  // Takes the caller's string by exchange: the caller's string is left empty.
  static request_queue take(std::string& text, callback_t callback);
  // Shares the holder's bytes; nothing is copied.
  static request_queue create_sptr(const boost::shared_ptr<const std::string>& text, callback_t callback);
  static request_queue create_sptr(const boost::shared_ptr<boost::iostreams::mapped_file>& file, callback_t callback);
  static request_queue create_sptr(const boost::shared_array<char>& array, size_t length, callback_t callback);
  // By value: a temporary (an aliasing pointer into a larger buffer) moves in without touching its count.
  static request_queue create_sptr(boost::shared_ptr<void> pointer, size_t length, callback_t callback);
  // A private copy of the bytes, in one allocation with the request. The text form copies up to the terminator.
  static request_queue create_cloned(const void* data, size_t length, callback_t callback);
  static request_queue create_cloned(const char* text, callback_t callback);
  // Views of the caller's memory, which must stay valid and unchanged until the callback runs.
  static request_queue wrap_mutable_buf(void* data, size_t length, callback_t callback);
  static request_queue wrap_mutable_buf(char* text, callback_t callback);
  static request_queue wrap_const_buf(const void* data, size_t length, callback_t callback);
  static request_queue wrap_const_buf(const char* text, callback_t callback);

 protected:
  explicit request(callback_t callback) : callback_(std::move(callback)) {}
  // Runs the callback; an exception it raises is logged and dropped.
  virtual ~request();

 private:
  friend class request_queue;

  callback_t callback_;
  request* link_ = nullptr;
  bool sent_ = false;
};

// Own storage with a movable window [real_begin_, real_end_) inside the storage of size_ bytes that follows the
// object in the same allocation. A writer fills the capacity after the window through the mutable buffer's end and
// takes it in with advance_end; advance_begin skips head room it did not fill. Both stop the process when the
// window would leave the storage or become empty.
class request_with_reserved_size : public request_queue::request {
 public:
  operator boost::asio::const_buffer() const override;
  operator boost::asio::mutable_buffer() override;

  void advance_end(long sz);
  void advance_begin(long sz);

  size_t capacity() const { return size_; }

 private:
  friend class request_queue::request;
  struct storage_t {
    size_t bytes;
  };

  request_with_reserved_size(size_t size, request_queue::callback_t callback);

  // One allocation holds the object and its storage.
  static void* operator new(size_t object_size, storage_t storage);
  static void operator delete(void* memory, storage_t storage);
  static void operator delete(void* memory);

  char* storage() { return reinterpret_cast<char*>(this + 1); }

  size_t size_;
  char* real_begin_;
  char* real_end_;
};

}  // namespace net2
