/*
 * Arithmetic on signed integers of any length, held as a sign of 1 or -1 and a magnitude in 32-bit
 * words, lowest word first. Operations keep the top word nonzero and give zero the length 0 and
 * the sign 1; the comparisons rely on this form. The words are either owned or lent by a caller,
 * and growing past lent storage moves the value to an owned array. Signed additions and
 * subtractions meet in add_signed, which compares magnitudes to choose between adding and
 * subtracting. Remainders take a one-word or a long path, and the modular inverse is built from
 * these operations.
 */
#include "crypto/bigint.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr const char* no_memory_text = "no enough memory for newDigitSpace";
constexpr const char* divide_by_zero_text = "divide by zero";

d_uint32_t* allocate_words(int count) {
  // The nothrow form lets a failed allocation surface as BIGINT_exception instead of
  // std::bad_alloc. The words come back uninitialised.
  d_uint32_t* words = new (std::nothrow) d_uint32_t[count];
  if (words == nullptr) throw BIGINT_exception(no_memory_text);
  return words;
}

// Working words on the stack up to `stack_words`, on the heap beyond, so the 256-bit arithmetic never allocates.
template <int stack_words>
class scratch_t {
 public:
  // Neither the stack nor the heap words are cleared, so a user must write a word before reading
  // it.
  explicit scratch_t(int count) : words_(count <= stack_words ? local_ : allocate_words(count)) {}
  ~scratch_t() {
    if (words_ != local_) delete[] words_;
  }
  // A copied pointer would refer to the other object's local array or be deleted twice.
  scratch_t(const scratch_t&) = delete;
  scratch_t& operator=(const scratch_t&) = delete;

  d_uint32_t* get() { return words_; }
  d_uint32_t& operator[](int i) { return words_[i]; }

 private:
  d_uint32_t local_[stack_words];
  d_uint32_t* words_;
};

// The magnitude of an int, also for INT_MIN.
unsigned magnitude_of(int value) {
  // Negating in unsigned arithmetic wraps instead of overflowing: INT_MIN gives 2147483648, and -5
  // gives 0u - 4294967291 = 5.
  return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
}

// words := words * factor over `count` words; returns the carry out of the top.
d_uint32_t multiply_words(const d_uint32_t* words, int count, d_uint32_t factor, d_uint32_t* out) {
  d_uint64_t carry = 0;
  for (int i = 0; i < count; ++i) {
    // At most (2^32 - 1)^2 + (2^32 - 1), which is below 2^64, so the sum cannot overflow. Each
    // word is read before its result is stored, so out may be the same array as words.
    const d_uint64_t product = static_cast<d_uint64_t>(words[i]) * factor + carry;
    out[i] = static_cast<d_uint32_t>(product);
    carry = product >> 32;
  }
  return static_cast<d_uint32_t>(carry);
}

// Divides `count` words (in place) by `divisor` from the top word down; returns the remainder.
d_uint32_t divide_words(d_uint32_t* words, int count, d_uint32_t divisor) {
  d_uint64_t remainder = 0;
  for (int i = count - 1; i >= 0; --i) {
    // The remainder is below the divisor, so each quotient fits one word. The words {0, 1}, which
    // are 2^32, divided by 2 give 0 with remainder 1 at the top, then 0x80000000 with remainder 0.
    const d_uint64_t current = (remainder << 32) | words[i];
    words[i] = static_cast<d_uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  return static_cast<d_uint32_t>(remainder);
}

// (high * 2^32 + low) / divisor for high < divisor, so the quotient fits one word. The 64-by-32-bit form of the
// division instruction is several times faster than the full 64-bit one the compiler would otherwise emit.
d_uint32_t divide_two_words(d_uint32_t high, d_uint32_t low, d_uint32_t divisor) {
#if defined(__x86_64__) || defined(__i386__)
  d_uint32_t quotient;
  d_uint32_t remainder;
  // The instruction raises a divide error when the quotient does not fit 32 bits, so high <
  // divisor must hold before this runs.
  __asm__("divl %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "rm"(divisor) : "cc");
  return quotient;
#else
  return static_cast<d_uint32_t>(((static_cast<d_uint64_t>(high) << 32) | low) / divisor);
#endif
}

// u[0..m] -= q * v[0..m-1]; returns true when the result went below zero. The product's carry and the borrow run
// in one signed word, so each step waits on one value only.
bool subtract_product(d_uint32_t* u, const d_uint32_t* v, int m, d_uint32_t q) {
  d_int64_t pending = 0;
  for (int i = 0; i < m; ++i) {
    const d_uint64_t product = static_cast<d_uint64_t>(q) * v[i];
    const d_int64_t t = static_cast<d_int64_t>(u[i]) - pending - static_cast<d_int64_t>(product & 0xffffffffu);
    u[i] = static_cast<d_uint32_t>(t);
    // The right shift of t is zero or negative and so adds the borrow to the product's high word.
    // With u[i] = 0 and a product of 1, t is -1, the stored word is 0xffffffff and pending becomes
    // 1.
    pending = static_cast<d_int64_t>(product >> 32) - (t >> 32);
  }
  const d_int64_t top = static_cast<d_int64_t>(u[m]) - pending;
  u[m] = static_cast<d_uint32_t>(top);
  return top < 0;
}

// u[0..m-1] += v[0..m-1], the carry going into u[m]; returns true when u[m] wrapped round to zero, that is when the
// window, negative before, is no longer negative.
bool add_back(d_uint32_t* u, const d_uint32_t* v, int m) {
  // A negative window is held in two's complement. If it stands for -1, its words are all
  // 0xffffffff, and adding a nonzero v carries through to the top, which wraps to zero. Without
  // that wrap the window is still negative and the caller adds once more.
  d_uint64_t carry = 0;
  for (int i = 0; i < m; ++i) {
    const d_uint64_t sum = static_cast<d_uint64_t>(u[i]) + v[i] + carry;
    u[i] = static_cast<d_uint32_t>(sum);
    carry = sum >> 32;
  }
  const d_uint64_t top = static_cast<d_uint64_t>(u[m]) + carry;
  u[m] = static_cast<d_uint32_t>(top);
  return (top >> 32) != 0;
}

}  // namespace

BIGINT::BIGINT() : BIGINT(default_capacity) {}

BIGINT::BIGINT(int capacity) {
  // Without a positive capacity nothing is allocated, and storage comes later from lend or grow.
  if (capacity <= 0) return;
  digits_ = new (std::nothrow) d_uint32_t[capacity];
  if (digits_ == nullptr) throw BIGINT_exception();
  capacity_ = capacity;
  owns_ = 1;
}

// Starts with storage of its own, so a copy of a number on lent words does not share them.
BIGINT::BIGINT(const BIGINT& other) : BIGINT() { *this = other; }

BIGINT::~BIGINT() {
  if (owns_ != 0) delete[] digits_;
}

// The array is neither copied nor freed here, so it must stay valid for as long as this number
// uses it. Its old contents are ignored, since the value becomes zero.
void BIGINT::lend(d_uint32_t* array, int size) {
  if (owns_ != 0) delete[] digits_;
  digits_ = array;
  capacity_ = size;
  owns_ = 0;
  set_zero();
}

// The first argument is what must fit, the second what to allocate if it does not, so size must be
// at least needed. The new array is obtained before the old one is released, so a throw leaves the
// value unchanged. Words above the length stay uninitialised.
void BIGINT::grow(int needed, int size) {
  if (capacity_ >= needed) return;
  d_uint32_t* fresh = allocate_words(size);
  if (length_ > 0) std::memcpy(fresh, digits_, length_ * sizeof(d_uint32_t));
  if (owns_ != 0) delete[] digits_;
  digits_ = fresh;
  capacity_ = size;
  owns_ = 1;
}

// Ownership travels with the array, so lent and owned numbers can be exchanged without copying a
// word.
void BIGINT::swap(BIGINT& other) {
  std::swap(digits_, other.digits_);
  std::swap(length_, other.length_);
  std::swap(sign_, other.sign_);
  std::swap(capacity_, other.capacity_);
  std::swap(owns_, other.owns_);
}

void BIGINT::normalise() {
  while (length_ > 0 && digits_[length_ - 1] == 0) --length_;
  // A negative zero would compare as less than zero in compare_signed, which looks at the signs
  // first.
  if (length_ == 0) sign_ = 1;
}

void BIGINT::set_zero() {
  length_ = 0;
  sign_ = 1;
}

BIGINT& BIGINT::operator=(const BIGINT& other) {
  if (this == &other) return *this;
  if (other.capacity_ == 0 || other.length_ == 0) {
    set_zero();
    return *this;
  }
  // The spare word, added only when a new array is needed, leaves room for a later carry.
  grow(other.length_, other.length_ + 1);
  std::memcpy(digits_, other.digits_, other.length_ * sizeof(d_uint32_t));
  length_ = other.length_;
  sign_ = other.sign_;
  return *this;
}

BIGINT& BIGINT::operator=(unsigned value) {
  if (capacity_ == 0) grow(1, 1);
  digits_[0] = value;
  length_ = 1;
  sign_ = 1;
  normalise();
  return *this;
}

BIGINT& BIGINT::operator=(int value) {
  *this = magnitude_of(value);
  // A negative value is never zero, so this cannot create a negative zero.
  if (value < 0) sign_ = -1;
  return *this;
}

void BIGINT::assign_words(const d_uint32_t* words, int count) {
  grow(count, count);
  // With memmove the source may lie inside this number's own array; count then fits the capacity,
  // so grow has not replaced it.
  if (count > 0) std::memmove(digits_, words, count * sizeof(d_uint32_t));
  length_ = count;
  sign_ = 1;
  normalise();
}

// More words mean a larger magnitude only if neither top word is zero, so the caller must pass
// words in that form too.
int BIGINT::compare_magnitude(const d_uint32_t* words, int count) const {
  if (length_ != count) return length_ < count ? -1 : 1;
  for (int i = length_ - 1; i >= 0; --i) {
    if (digits_[i] != words[i]) return digits_[i] < words[i] ? -1 : 1;
  }
  return 0;
}

int BIGINT::compare_signed(const d_uint32_t* words, int count, int sign) const {
  if (sign_ != sign) return sign_ < sign ? -1 : 1;
  const int by_magnitude = compare_magnitude(words, count);
  // Among negative numbers the larger magnitude is the smaller value: for -5 and -3 the magnitudes
  // give 1, so the result is -1.
  return sign_ > 0 ? by_magnitude : -by_magnitude;
}

int BIGINT::compare(const BIGINT& other) const { return compare_signed(other.digits_, other.length_, other.sign_); }

int BIGINT::compare(int value) const {
  const d_uint32_t magnitude = magnitude_of(value);
  // Zero is passed with a count of 0 to match the stored form; a single zero word would compare as
  // longer than zero.
  return compare_signed(&magnitude, magnitude != 0 ? 1 : 0, value < 0 ? -1 : 1);
}

int BIGINT::compare(unsigned value) const {
  const d_uint32_t magnitude = value;
  return compare_signed(&magnitude, magnitude != 0 ? 1 : 0, 1);
}

// The words must not belong to this number, because grow may free them before they are read.
// Adding 1 to 0xffffffff leaves a zero word and a carry, which becomes a second word.
void BIGINT::add_magnitude(const d_uint32_t* words, int count) {
  const int longer = std::max(length_, count);
  grow(longer + 1, longer + 1);
  d_uint64_t carry = 0;
  for (int i = 0; i < longer; ++i) {
    const d_uint64_t sum = static_cast<d_uint64_t>(i < length_ ? digits_[i] : 0) + (i < count ? words[i] : 0) + carry;
    digits_[i] = static_cast<d_uint32_t>(sum);
    carry = sum >> 32;
  }
  length_ = longer;
  if (carry != 0) digits_[length_++] = static_cast<d_uint32_t>(carry);
}

// |this| > |words|: |this| -= |words|.
void BIGINT::subtract_smaller(const d_uint32_t* words, int count) {
  d_uint32_t borrow = 0;
  for (int i = 0; i < length_; ++i) {
    const d_uint64_t difference = static_cast<d_uint64_t>(digits_[i]) - (i < count ? words[i] : 0) - borrow;
    digits_[i] = static_cast<d_uint32_t>(difference);
    // An unsigned difference below zero wraps and sets bit 63. Taking {1} from {0, 1} gives
    // 0xffffffff with a borrow, then 1 - 0 - 1 = 0, and normalise drops that top word.
    borrow = (difference >> 63) != 0 ? 1 : 0;
  }
  normalise();
}

// |words| > |this|: |this| := |words| - |this|.
void BIGINT::subtract_from_larger(const d_uint32_t* words, int count) {
  grow(count, count + 1);
  d_uint32_t borrow = 0;
  for (int i = 0; i < count; ++i) {
    const d_uint64_t difference = static_cast<d_uint64_t>(words[i]) - (i < length_ ? digits_[i] : 0) - borrow;
    digits_[i] = static_cast<d_uint32_t>(difference);
    borrow = (difference >> 63) != 0 ? 1 : 0;
  }
  length_ = count;
  normalise();
}

// The sign belongs to the added words, so subtraction is the same call with the sign reversed. The
// words passed must be free of leading zeros for the comparison below.
void BIGINT::add_signed(const d_uint32_t* words, int count, int sign) {
  if (count == 0) return;
  if (length_ == 0) {
    grow(count, count + 1);
    std::memcpy(digits_, words, count * sizeof(d_uint32_t));
    length_ = count;
    sign_ = sign;
    return;
  }
  if (sign_ == sign) {
    add_magnitude(words, count);
    return;
  }
  // With opposite signs the result takes the sign of the larger magnitude: 5 plus -8 leaves the
  // magnitude 3 and the sign -1.
  const int by_magnitude = compare_magnitude(words, count);
  if (by_magnitude == 0) {
    set_zero();
  } else if (by_magnitude > 0) {
    subtract_smaller(words, count);
  } else {
    subtract_from_larger(words, count);
    sign_ = sign;
  }
}

BIGINT& BIGINT::operator+=(const BIGINT& other) {
  if (&other == this) {
    // Adding a number to itself may grow its array, which would free the words still being read.
    const BIGINT copy(other);
    add_signed(copy.digits_, copy.length_, copy.sign_);
  } else {
    add_signed(other.digits_, other.length_, other.sign_);
  }
  return *this;
}

BIGINT& BIGINT::operator-=(const BIGINT& other) {
  if (&other == this) {
    set_zero();
  } else {
    add_signed(other.digits_, other.length_, -other.sign_);
  }
  return *this;
}

void BIGINT::add_machine(unsigned magnitude, int sign) {
  const d_uint32_t word = magnitude;
  add_signed(&word, magnitude != 0 ? 1 : 0, sign);
}

BIGINT& BIGINT::operator+=(unsigned value) {
  add_machine(value, 1);
  return *this;
}

BIGINT& BIGINT::operator-=(unsigned value) {
  add_machine(value, -1);
  return *this;
}

BIGINT& BIGINT::operator+=(int value) {
  add_machine(magnitude_of(value), value < 0 ? -1 : 1);
  return *this;
}

BIGINT& BIGINT::operator-=(int value) {
  add_machine(magnitude_of(value), value < 0 ? 1 : -1);
  return *this;
}

BIGINT& BIGINT::operator*=(unsigned value) {
  if (length_ == 0 || value == 0) {
    set_zero();
    return *this;
  }
  grow(length_ + 1, length_ + 2);
  const d_uint32_t carry = multiply_words(digits_, length_, value, digits_);
  if (carry != 0) digits_[length_++] = carry;
  return *this;
}

BIGINT& BIGINT::operator*=(int value) {
  *this *= magnitude_of(value);
  if (value < 0) negate();
  return *this;
}

void BIGINT::mul(const BIGINT& a, const BIGINT& b, BIGINT& result) {
  if (a.length_ == 0 || b.length_ == 0) {
    result.set_zero();
    return;
  }
  const int total = a.length_ + b.length_;
  // The product is built apart from the operands, so result may be the same object as a or b.
  scratch_t<35> product(total);
  std::memset(product.get(), 0, total * sizeof(d_uint32_t));
  for (int j = 0; j < b.length_; ++j) {
    const d_uint64_t bj = b.digits_[j];
    d_uint64_t carry = 0;
    for (int i = 0; i < a.length_; ++i) {
      // The largest value is (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1, which just fits.
      const d_uint64_t t = a.digits_[i] * bj + product[i + j] + carry;
      product[i + j] = static_cast<d_uint32_t>(t);
      carry = t >> 32;
    }
    product[a.length_ + j] = static_cast<d_uint32_t>(carry);
  }
  // Taken before result is written, since that may overwrite an operand's sign.
  const int sign = a.sign_ == b.sign_ ? 1 : -1;
  result.grow(total, total + 2);
  std::memcpy(result.digits_, product.get(), total * sizeof(d_uint32_t));
  // Operands with nonzero top words leave at most one zero word at the top: 1 times 1 has a total
  // of 2 words but a length of 1.
  result.length_ = product[total - 1] == 0 ? total - 1 : total;
  result.sign_ = sign;
}

// The sign is kept for a nonzero remainder, so -7 by 3 gives -1.
void BIGINT::remainder_by_word(d_uint32_t divisor) {
  d_uint64_t remainder = 0;
  for (int i = length_ - 1; i >= 0; --i) remainder = ((remainder << 32) | digits_[i]) % divisor;
  if (remainder == 0) {
    set_zero();
  } else {
    digits_[0] = static_cast<d_uint32_t>(remainder);
    length_ = 1;
  }
}

// Knuth's algorithm D with normalisation by multiplication; only the remainder is kept.
void BIGINT::remainder_long(const BIGINT& divisor) {
  const int m = divisor.length_;
  const int n = length_;
  const d_uint32_t top = divisor.digits_[m - 1];
  // Scaling both numbers by d sets the high bit of the divisor's top word, which bounds the error
  // of the quotient estimate. For a top word of 3, d is 2^32 / 4 = 0x40000000 and the scaled word
  // is at least 0xc0000000.
  const d_uint32_t d = (top & 0x80000000u) != 0 ? 1 : static_cast<d_uint32_t>(0x100000000ull / (top + 1ull));
  scratch_t<17> u(n + 1);
  scratch_t<16> v(m);
  if (d == 1) {
    std::memcpy(u.get(), digits_, n * sizeof(d_uint32_t));
    u[n] = 0;
    std::memcpy(v.get(), divisor.digits_, m * sizeof(d_uint32_t));
  } else {
    u[n] = multiply_words(digits_, n, d, u.get());
    // The carry can be ignored, because d is chosen so that the scaled divisor still fits m words.
    multiply_words(divisor.digits_, m, d, v.get());
  }
  const d_uint32_t v_top = v[m - 1];
  for (int j = n - m; j >= 0; --j) {
    // With equal top words the quotient would not fit 32 bits and the division would trap, so the
    // largest word is the estimate.
    const d_uint32_t q = u[j + m] == v_top ? 0xffffffffu : divide_two_words(u[j + m], u[j + m - 1], v_top);
    // The estimate is at most two too large, so at most two additions bring the window back above zero.
    if (subtract_product(u.get() + j, v.get(), m, q)) {
      while (!add_back(u.get() + j, v.get(), m)) {
      }
      u[j + m] = 0;
    }
  }
  // The remainder of the scaled numbers is d times the wanted one, so this division is exact.
  if (d != 1) divide_words(u.get(), m, d);
  std::memcpy(digits_, u.get(), m * sizeof(d_uint32_t));
  length_ = m;
  normalise();
}

BIGINT& BIGINT::operator%=(const BIGINT& divisor) {
  if (divisor.length_ == 0) throw BIGINT_exception(divide_by_zero_text);
  // A dividend with fewer words than the divisor is already the remainder. The divisor's sign
  // plays no part, and a nonzero result keeps the dividend's sign.
  if (length_ == 0 || length_ < divisor.length_) return *this;
  if (divisor.length_ == 1) {
    remainder_by_word(divisor.digits_[0]);
  } else {
    remainder_long(divisor);
  }
  return *this;
}

BIGINT& BIGINT::operator%=(unsigned divisor) {
  if (divisor == 0) throw BIGINT_exception(divide_by_zero_text);
  if (length_ != 0) remainder_by_word(divisor);
  return *this;
}

BIGINT& BIGINT::operator<<=(unsigned bits) {
  if (length_ == 0) return *this;
  const int words = static_cast<int>(bits / 32);
  const unsigned rest = bits % 32;
  grow(length_ + words + 2, length_ + words + 2);
  // The words move up before the low ones are cleared; the other order would destroy them.
  std::memmove(digits_ + words, digits_, length_ * sizeof(d_uint32_t));
  std::memset(digits_, 0, words * sizeof(d_uint32_t));
  length_ += words;
  // Shifting a 32-bit word by 32 is undefined, so whole-word shifts skip this step. Shifting
  // 0x80000000 by 33 moves it up one word, then pushes its bit out as a carry into a third word.
  if (rest != 0) {
    d_uint32_t carry = 0;
    for (int i = words; i < length_; ++i) {
      const d_uint32_t word = digits_[i];
      digits_[i] = (word << rest) | carry;
      carry = word >> (32 - rest);
    }
    if (carry != 0) digits_[length_++] = carry;
  }
  return *this;
}

BIGINT& BIGINT::operator>>=(unsigned bits) {
  if (length_ == 0 || bits == 0) return *this;
  const unsigned words = bits / 32;
  if (words >= static_cast<unsigned>(length_)) {
    set_zero();
    return *this;
  }
  const unsigned rest = bits % 32;
  length_ -= static_cast<int>(words);
  std::memmove(digits_, digits_ + words, length_ * sizeof(d_uint32_t));
  if (rest != 0) {
    for (int i = 0; i < length_; ++i) {
      // Working upwards, the next word has not been shifted yet and still holds the bits to bring
      // down. Only the magnitude shifts, so -3 by one bit becomes -1.
      const d_uint32_t above = i + 1 < length_ ? digits_[i + 1] : 0;
      digits_[i] = (digits_[i] >> rest) | (above << (32 - rest));
    }
  }
  normalise();
  return *this;
}

namespace {

// x := x / 2 modulo the odd m, for x in 0..m-1.
void halve_modulo(BIGINT& x, const BIGINT& m) {
  // Adding the odd m makes an odd x even without changing it modulo m, and the half stays below m.
  // For x = 3 and m = 7 the result is 10 / 2 = 5, and twice 5 is 3 modulo 7.
  if (x.is_odd()) x += m;
  x >>= 1;
}

}  // namespace

// Binary extended Euclid for an odd m. It returns 0 with the inverse, or 1 with a zero result when
// there is none. Throughout, x1 * a equals u and x2 * a equals v modulo m, so x1 is the inverse
// once u is 1. For a = 3 and m = 7, one round takes u from 7 - 3 = 4 down to 1 and x1 from 6
// through 3 to 5, and 3 * 5 = 15 is 1 modulo 7.
int BIGINT::mod_inverse(const BIGINT& a, const BIGINT& m, BIGINT& result) {
  if (a == 1) {
    result = 1;
    return 0;
  }
  BIGINT u(a);
  u %= m;
  // The remainder keeps the sign of a, so a negative one is moved into 0..m-1: for m = 7, -2
  // becomes 5.
  if (u < 0) u += m;
  if (u.is_zero()) {
    result = 0;
    return 1;
  }
  BIGINT x1;
  BIGINT x2;
  BIGINT v(m);
  x1 = 1;
  x2 = 0;
  while (!u.is_odd()) {
    u >>= 1;
    halve_modulo(x1, m);
  }
  for (;;) {
    if (u == 1) {
      result = x1;
      return 0;
    }
    // Equal values above 1 are a common divisor of a and m, so no inverse exists; a = 6 and m = 9
    // end here with 3.
    if (u == v) {
      result = 0;
      return 1;
    }
    if (u < v) {
      u.swap(v);
      // The coefficients change places with their values, or x1 would no longer belong to u.
      x1.swap(x2);
    }
    u -= v;
    x1 -= x2;
    // Both coefficients lie in 0..m-1, so one addition is enough.
    if (x1 < 0) x1 += m;
    // Here u is the nonzero difference of two odd numbers and so even: at least one halving is
    // due, and the loop ends at an odd u.
    do {
      u >>= 1;
      halve_modulo(x1, m);
    } while (!u.is_odd());
  }
}
