#pragma once

// Signed integers of any size in 32-bit words, with the arithmetic the curve signature needs. Every operation leaves
// its result normalised: no leading zero words, and zero has length 0 and sign +1.
//
// A new number owns an 18-word array, enough for the product of two 256-bit numbers, so modular arithmetic on
// 256-bit values allocates nothing after construction. A number made with capacity 0 may be lent an array by its
// creator (lend); it never releases a lent array, and moves to an array of its own when an operation outgrows it.
//
// Objects have no lock and belong to one thread at a time. Errors are thrown as BIGINT_exception, by value.

#include <exception>

#include "kern/amtypes.h"

class BIGINT_exception : public std::exception {
 public:
  // A null text stands for a constructor that could not allocate.
  explicit BIGINT_exception(const char* text = nullptr) : text_(text) {}
  const char* what() const noexcept override { return text_ != nullptr ? text_ : "no enough memory for BIGINT"; }

 private:
  const char* text_;
};

class BIGINT {
 public:
  static constexpr int default_capacity = 18;

  BIGINT();
  // Zero with an array of that many words; with 0 there is no array until one is lent or needed.
  explicit BIGINT(int capacity);
  BIGINT(const BIGINT& other);
  ~BIGINT();

  // Lends a caller-owned array of `size` words to a number made with capacity 0. The array must outlive the number.
  void lend(d_uint32_t* array, int size);

  BIGINT& operator=(const BIGINT& other);
  BIGINT& operator=(unsigned value);
  BIGINT& operator=(int value);
  // The non-negative value of `count` words, least significant first.
  void assign_words(const d_uint32_t* words, int count);

  BIGINT& operator+=(const BIGINT& other);
  BIGINT& operator-=(const BIGINT& other);
  BIGINT& operator+=(unsigned value);
  BIGINT& operator-=(unsigned value);
  BIGINT& operator+=(int value);
  BIGINT& operator-=(int value);
  BIGINT& operator*=(unsigned value);
  BIGINT& operator*=(int value);

  // result := a * b; result may be a or b (or both).
  static void mul(const BIGINT& a, const BIGINT& b, BIGINT& result);

  // Remainder of the division truncated toward zero: the sign of the dividend, zero with +1. A zero divisor raises
  // "divide by zero" and leaves the number unchanged.
  BIGINT& operator%=(const BIGINT& divisor);
  BIGINT& operator%=(unsigned divisor);

  // Shift the magnitude and keep the sign (-5 >> 1 is -2).
  BIGINT& operator<<=(unsigned bits);
  BIGINT& operator>>=(unsigned bits);

  void abs() { sign_ = 1; }
  void negate() {
    if (length_ != 0) sign_ = -sign_;
  }

  // 0 with result := a^-1 mod m in 0..m-1, or 1 with result := 0 when there is none. m must be odd.
  static int mod_inverse(const BIGINT& a, const BIGINT& m, BIGINT& result);

  bool is_zero() const { return length_ == 0; }
  bool is_odd() const { return length_ != 0 && (digits_[0] & 1) != 0; }
  // Word i of the magnitude, 0 above the length.
  d_uint32_t word(int i) const { return i < length_ ? digits_[i] : 0; }
  int length() const { return length_; }
  int sign() const { return sign_; }
  int capacity() const { return capacity_; }
  bool owns() const { return owns_ != 0; }

  // -1, 0 or 1 as the signed values compare.
  int compare(const BIGINT& other) const;
  int compare(int value) const;
  int compare(unsigned value) const;

  bool operator<(const BIGINT& o) const { return compare(o) < 0; }
  bool operator<=(const BIGINT& o) const { return compare(o) <= 0; }
  bool operator>(const BIGINT& o) const { return compare(o) > 0; }
  bool operator>=(const BIGINT& o) const { return compare(o) >= 0; }
  bool operator==(const BIGINT& o) const { return compare(o) == 0; }
  bool operator!=(const BIGINT& o) const { return compare(o) != 0; }
  bool operator<(int v) const { return compare(v) < 0; }
  bool operator<=(int v) const { return compare(v) <= 0; }
  bool operator>(int v) const { return compare(v) > 0; }
  bool operator>=(int v) const { return compare(v) >= 0; }
  bool operator==(int v) const { return compare(v) == 0; }
  bool operator!=(int v) const { return compare(v) != 0; }
  bool operator<(unsigned v) const { return compare(v) < 0; }
  bool operator<=(unsigned v) const { return compare(v) <= 0; }
  bool operator>(unsigned v) const { return compare(v) > 0; }
  bool operator>=(unsigned v) const { return compare(v) >= 0; }
  bool operator==(unsigned v) const { return compare(v) == 0; }
  bool operator!=(unsigned v) const { return compare(v) != 0; }

 private:
  // When fewer than `needed` words fit, moves the words in use to a new owned array of `size` words.
  void grow(int needed, int size);
  void normalise();
  // Exchanges the whole state, arrays included, without copying words.
  void swap(BIGINT& other);
  void set_zero();
  // this := this + sign * magnitude; `words` must not be this number's own array.
  void add_signed(const d_uint32_t* words, int count, int sign);
  void add_magnitude(const d_uint32_t* words, int count);
  void subtract_smaller(const d_uint32_t* words, int count);
  void subtract_from_larger(const d_uint32_t* words, int count);
  void add_machine(unsigned magnitude, int sign);
  int compare_magnitude(const d_uint32_t* words, int count) const;
  int compare_signed(const d_uint32_t* words, int count, int sign) const;
  void remainder_by_word(d_uint32_t divisor);
  void remainder_long(const BIGINT& divisor);

  d_uint32_t* digits_ = nullptr;
  d_int32_t length_ = 0;
  d_int32_t sign_ = 1;
  d_int32_t capacity_ = 0;
  d_int32_t owns_ = 0;
};

inline bool operator==(int v, const BIGINT& b) { return b == v; }
inline bool operator!=(int v, const BIGINT& b) { return b != v; }
inline bool operator==(unsigned v, const BIGINT& b) { return b == v; }
inline bool operator!=(unsigned v, const BIGINT& b) { return b != v; }
