/*
 * Makes and checks elliptic-curve signatures over a 256-bit prime field. Scalars and coordinates
 * come in and go out as arrays of eight words, least significant first, and are worked on as
 * BIGINT. Points run through doubling and adding as Jacobian triples, with Z = 0 for infinity, and
 * one inversion at the end of a scalar multiplication turns the result back into x and y. Checking
 * combines the base point and the public key either directly or through a table that
 * ec_create_table must have filled first. The functions that return int give 0 for success and 1
 * otherwise.
 */
#include "crypto/gost_ec.h"

#include <cstring>

#include "crypto/gost_sign.h"

namespace gost_ec_n {

const d_uint32_t p_words[8] = {0xffffffff, 0xffffffff, 0xffffffff, 0x00000000,
                               0x00000000, 0x00000000, 0x00000001, 0xffffffff};
const d_uint32_t q_words[8] = {0x7dec405b, 0x3b366e2e, 0x55950f86, 0x617beb25,
                               0x00000000, 0x00000000, 0x00000001, 0xffffffff};
const d_uint32_t gx_words[8] = {1, 0, 0, 0, 0, 0, 0, 0};
const d_uint32_t gy_words[8] = {0x758e9adb, 0x7eab87d3, 0xf6401761, 0x0129901d,
                                0x08c5e341, 0x227376a5, 0xf55c1a53, 0x2e1ba4eb};

namespace {

BIGINT curve_number(const d_uint32_t* words) {
  BIGINT number;
  load_arr8(words, number);
  return number;
}

}  // namespace
}  // namespace gost_ec_n

// Defined beside the arithmetic that uses them, so the curve needs nothing of the key files.
BIGINT gost_signature_t::pcurve = gost_ec_n::curve_number(gost_ec_n::p_words);
BIGINT gost_signature_t::qcurve = gost_ec_n::curve_number(gost_ec_n::q_words);

namespace gost_ec_n {
namespace {

// A temporary whose words live on the caller's stack, so the inner loops of scalar multiplication allocate nothing.
class local_t : public BIGINT {
 public:
  local_t() : BIGINT(0) { lend(words_, BIGINT::default_capacity); }
  local_t(const local_t&) = delete;
  // The implicit assignment would also copy words_ itself. If the source had outgrown its lent
  // array, those stale words would overwrite the value just assigned.
  local_t& operator=(const local_t& other) {
    BIGINT::operator=(other);
    return *this;
  }
  using BIGINT::operator=;

 private:
  d_uint32_t words_[BIGINT::default_capacity];
};

const BIGINT& p() { return gost_signature_t::pcurve; }
const BIGINT& q() { return gost_signature_t::qcurve; }

// out := a * b mod p, for non-negative a and b.
void mul_mod(const BIGINT& a, const BIGINT& b, BIGINT& out) {
  BIGINT::mul(a, b, out);
  out %= p();
}

void square_mod(const BIGINT& a, BIGINT& out) { mul_mod(a, a, out); }

// out := (a - b) mod p for a and b in 0..p-1.
void sub_mod(const BIGINT& a, const BIGINT& b, BIGINT& out) {
  // out is overwritten before b is read, so out may be a but must not be b; add_mod has the same
  // rule. The difference lies above -p, so one addition is enough.
  out = a;
  out -= b;
  if (out < 0) out += p();
}

// out := (a + b) mod p for a and b in 0..p-1.
void add_mod(const BIGINT& a, const BIGINT& b, BIGINT& out) {
  out = a;
  out += b;
  if (out >= p()) out -= p();
}

// w in -p..p becomes (-w) mod p.
void negate_mod(BIGINT& w) {
  // A positive w gives |w - p| = p - w, and a negative one just loses its sign: 5 becomes p - 5,
  // and -5 becomes 5.
  if (w > 0) w -= p();
  w.abs();
}

void set_infinity(BIGINT& x, BIGINT& y, BIGINT& z) {
  x = 1;
  y = 1;
  z = 0;
}

void copy_point(const BIGINT& x1, const BIGINT& y1, const BIGINT& z1, BIGINT& x3, BIGINT& y3, BIGINT& z3) {
  x3 = x1;
  y3 = y1;
  z3 = z1;
}

// (x', y') := the affine form of a finite Jacobian point: X/Z^2, Y/Z^3.
void jacobian_to_xy(const BIGINT& x, const BIGINT& y, const BIGINT& z, BIGINT& rx, BIGINT& ry) {
  local_t w;
  local_t w2;
  local_t t;
  // One inversion serves both coordinates. Z must not be 0 modulo p, since the return value is not
  // looked at.
  BIGINT::mod_inverse(z, p(), w);
  square_mod(w, w2);
  mul_mod(y, w2, t);
  mul_mod(t, w, ry);
  mul_mod(x, w2, rx);
}

bool bit_of(const BIGINT& k, int word, int bit) { return ((k.word(word) >> bit) & 1) != 0; }

const BIGINT& one() {
  // BIGINT(1) would be a zero with room for one word, so the value has to be assigned.
  static const BIGINT value = [] {
    BIGINT v;
    v = 1;
    return v;
  }();
  return value;
}

}  // namespace

void load_arr8(const d_uint32_t* words, BIGINT& number) { number.assign_words(words, 8); }

// Pads a short number with zero words. The sign and any words above the eighth are dropped, so the
// number must be in 0..2^256-1.
void store_arr8(const BIGINT& number, d_uint32_t* words) {
  for (int i = 0; i < 8; ++i) words[i] = number.word(i);
}

void ec_double(const BIGINT& x1, const BIGINT& y1, const BIGINT& z1, BIGINT& x3, BIGINT& y3, BIGINT& z3) {
  if (y1.is_zero() || z1.is_zero()) {
    set_infinity(x3, y3, z3);
    return;
  }
  // Results are built in temporaries and copied out last, so the output point may be the input
  // point, as the multiplication loops require.
  local_t t, a, b, m, z, y_sq, s, x, y;
  // M = 3 (X - Z^2)(X + Z^2), the a = -3 form of the tangent's slope.
  square_mod(z1, t);
  sub_mod(x1, t, a);
  b = x1;
  b += t;
  mul_mod(a, b, m);
  b = m;
  // b keeps the single product while m grows to three times it. M stays unreduced, below 3p,
  // because both of its uses below end in a reduction.
  m += b;
  m += b;
  // Z3 = 2 Y Z
  BIGINT::mul(y1, z1, z);
  // The product takes up to 512 bits and the shift one more, so 17 of the 18 words are used and
  // nothing is allocated.
  z <<= 1;
  z %= p();
  // S = 4 X Y^2; X3 = M^2 - 2S
  square_mod(y1, y_sq);
  mul_mod(x1, y_sq, s);
  s <<= 2;
  s %= p();
  square_mod(m, x);
  // With S below p, x stays above -2p, so the loop that follows adds p at most twice.
  x -= s;
  x -= s;
  while (x < 0) x += p();
  // Y3 = M (S - X3) - 8 Y^4, as the negation of 8 Y^4 - M (S - X3)
  sub_mod(s, x, a);
  mul_mod(m, a, b);
  square_mod(y_sq, y);
  y <<= 3;
  y %= p();
  y -= b;
  negate_mod(y);
  x3 = x;
  y3 = y;
  z3 = z;
}

// Mixed addition: z2 is only tested for zero, and the formulas take (x2, y2) as affine, so z2 must
// be 0 or 1. The output may be the first point, since its coordinates are written last.
void ec_add(const BIGINT& x1, const BIGINT& y1, const BIGINT& z1, const BIGINT& x2, const BIGINT& y2,
            const BIGINT& z2, BIGINT& x3, BIGINT& y3, BIGINT& z3) {
  if (z2.is_zero()) {
    copy_point(x1, y1, z1, x3, y3, z3);
    return;
  }
  if (z1.is_zero()) {
    copy_point(x2, y2, z2, x3, y3, z3);
    return;
  }
  local_t z1_sq, u, t, sv, w, r;
  square_mod(z1, z1_sq);
  mul_mod(x2, z1_sq, u);
  mul_mod(z1_sq, z1, t);
  mul_mod(y2, t, sv);
  // W = X1 - U and R = Y1 - Sv, each as the negation of its opposite.
  w = u;
  w -= x1;
  negate_mod(w);
  r = sv;
  r -= y1;
  negate_mod(r);
  // W = 0 means both points have the same x. With R = 0 they are the same point, for which the
  // addition formulas would give Z3 = 0, so it is doubled; otherwise they are opposite and the sum
  // is infinity.
  if (w.is_zero()) {
    if (r.is_zero()) {
      ec_double(x2, y2, z2, x3, y3, z3);
    } else {
      set_infinity(x3, y3, z3);
    }
    return;
  }
  local_t mv, z, w_sq, tw_sq, x, v, w_cube, y;
  add_mod(x1, u, t);
  add_mod(y1, sv, mv);
  mul_mod(z1, w, z);
  // X3 = R^2 - T W^2; V = T W^2 - 2 X3
  square_mod(w, w_sq);
  mul_mod(t, w_sq, tw_sq);
  square_mod(r, x);
  x -= tw_sq;
  if (x < 0) x += p();
  v = tw_sq;
  v -= x;
  v -= x;
  while (v < 0) v += p();
  // Y3 = (R V - Mv W^3) / 2
  mul_mod(w_sq, w, w_cube);
  mul_mod(r, v, y);
  mul_mod(mv, w_cube, u);
  y -= u;
  if (y < 0) y += p();
  // Halving modulo the odd p: an odd y is made even by adding p, and the result stays below p.
  // With p = 7 and y = 3, (3 + 7) / 2 = 5, and 2 * 5 is 3 modulo 7.
  if (y.is_odd()) y += p();
  y >>= 1;
  x3 = x;
  y3 = y;
  z3 = z;
}

void ec_to_affine(BIGINT& x, BIGINT& y, BIGINT& z) {
  // Infinity has no affine form; it becomes (0, 0) and z stays 0, which still marks it.
  if (z.is_zero()) {
    x = 0;
    y = 0;
    return;
  }
  local_t rx, ry;
  jacobian_to_xy(x, y, z, rx, ry);
  x = rx;
  y = ry;
  z = 1;
}

int ec_mul(const BIGINT& x, const BIGINT& y, const BIGINT& k, BIGINT& rx, BIGINT& ry) {
  if (k.is_zero()) return 1;
  if (k == 1) {
    rx = x;
    ry = y;
    return 0;
  }
  local_t ax, ay, az;
  bool started = false;
  // Double-and-add from the highest bit, where leading zeros cost nothing. For k = 5, binary 101,
  // the accumulator goes P, 2P, 4P, 5P.
  for (int word = k.length() - 1; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) ec_double(ax, ay, az, ax, ay, az);
      if (!bit_of(k, word, bit)) continue;
      if (started) {
        ec_add(ax, ay, az, x, y, one(), ax, ay, az);
      } else {
        copy_point(x, y, one(), ax, ay, az);
        started = true;
      }
    }
  }
  if (az.is_zero()) return 1;
  jacobian_to_xy(ax, ay, az, rx, ry);
  return 0;
}

int ec_mul2(const BIGINT& px, const BIGINT& py, const BIGINT& z1, const BIGINT& qx, const BIGINT& qy,
            const BIGINT& z2, BIGINT& rx, BIGINT& ry) {
  if (z1.is_zero()) return ec_mul(qx, qy, z2, rx, ry);
  if (z2.is_zero()) return ec_mul(px, py, z1, rx, ry);
  local_t sx, sy, sz;
  ec_add(px, py, one(), qx, qy, one(), sx, sy, sz);
  // The loop adds this sum with Z = 1, so it must be affine first.
  ec_to_affine(sx, sy, sz);
  const BIGINT* xs[4] = {nullptr, &px, &qx, &sx};
  const BIGINT* ys[4] = {nullptr, &py, &qy, &sy};
  local_t ax, ay, az;
  bool started = false;
  // Both scalars share one chain of doublings, with at most one addition per bit: selector 1 adds
  // P, 2 adds Q and 3 adds their sum. Only the low eight words of each scalar are read.
  for (int word = 7; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) ec_double(ax, ay, az, ax, ay, az);
      const int selector = (bit_of(z1, word, bit) ? 1 : 0) + (bit_of(z2, word, bit) ? 2 : 0);
      if (selector == 0) continue;
      if (started) {
        ec_add(ax, ay, az, *xs[selector], *ys[selector], one(), ax, ay, az);
      } else {
        copy_point(*xs[selector], *ys[selector], one(), ax, ay, az);
        started = true;
      }
    }
  }
  if (az.is_zero()) return 1;
  jacobian_to_xy(ax, ay, az, rx, ry);
  return 0;
}

int ec_mul_table(const d_uint32_t* z1, const d_uint32_t* z2, const ec_table_t& table, BIGINT& rx, BIGINT& ry) {
  local_t ax, ay, az, ex, ey;
  bool started = false;
  for (int word = 3; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) ec_double(ax, ay, az, ax, ay, az);
      // Each scalar is cut into 128-bit halves read side by side, so about 128 doublings do the
      // work of 256. Bits 0 and 1 of the index come from the low and high half of z1, bits 2 and 3
      // from those of z2. Index 9 = 1 + 8 thus adds G + 2^128 Q.
      const int index = ((z1[word] >> bit) & 1) | (((z1[word + 4] >> bit) & 1) << 1) |
                        (((z2[word] >> bit) & 1) << 2) | (((z2[word + 4] >> bit) & 1) << 3);
      if (index == 0 || table.valid[index] == 0) continue;
      load_arr8(table.x[index], ex);
      load_arr8(table.y[index], ey);
      if (started) {
        ec_add(ax, ay, az, ex, ey, one(), ax, ay, az);
      } else {
        copy_point(ex, ey, one(), ax, ay, az);
        started = true;
      }
    }
  }
  if (!started || az.is_zero()) return 1;
  jacobian_to_xy(ax, ay, az, rx, ry);
  return 0;
}

namespace {

void load_g(BIGINT& gx, BIGINT& gy) {
  load_arr8(gx_words, gx);
  load_arr8(gy_words, gy);
}

void store_entry(ec_table_t& table, int index, const BIGINT& x, const BIGINT& y) {
  store_arr8(x, table.x[index]);
  store_arr8(y, table.y[index]);
  table.valid[index] = 1;
}

void store_product_entry(ec_table_t& table, int index, const BIGINT& x, const BIGINT& y, const BIGINT& k) {
  local_t rx, ry;
  // When the product is infinity, the entry keeps the zero valid flag set by the initial clearing.
  if (ec_mul(x, y, k, rx, ry) == 0) store_entry(table, index, rx, ry);
}

// entry sum := entry a + entry b, left empty when either is empty or the sum is infinity.
void store_sum_entry(ec_table_t& table, int sum, int a, int b) {
  if (table.valid[a] == 0 || table.valid[b] == 0) return;
  local_t ax, ay, bx, by, x, y, z;
  load_arr8(table.x[a], ax);
  load_arr8(table.y[a], ay);
  load_arr8(table.x[b], bx);
  load_arr8(table.y[b], by);
  ec_add(ax, ay, one(), bx, by, one(), x, y, z);
  if (z.is_zero()) return;
  ec_to_affine(x, y, z);
  store_entry(table, sum, x, y);
}

}  // namespace

void ec_create_table(const d_uint32_t* qx, const d_uint32_t* qy, ec_table_t& table) {
  std::memset(&table, 0, sizeof table);
  local_t gx, gy, x, y, half;
  load_g(gx, gy);
  load_arr8(qx, x);
  load_arr8(qy, y);
  half = 1;
  half <<= 128;
  store_entry(table, 1, gx, gy);
  store_product_entry(table, 2, gx, gy, half);
  store_entry(table, 4, x, y);
  store_product_entry(table, 8, x, y, half);
  // Each row is {sum, a, b} with sum = a + b, matching the index bits in ec_mul_table. Order
  // matters: 3 must exist before 7, 7 before 15, and 10 before 11.
  const int sums[][3] = {{3, 1, 2},  {7, 3, 4},  {15, 7, 8},  {5, 1, 4},   {13, 5, 8}, {6, 2, 4},
                         {14, 6, 8}, {9, 1, 8},  {10, 2, 8},  {11, 10, 1}, {12, 4, 8}};
  for (const auto& s : sums) store_sum_entry(table, s[0], s[1], s[2]);
}

int ec_create_key(const d_uint32_t* d, d_uint32_t* qx, d_uint32_t* qy) {
  local_t k, gx, gy, x, y;
  load_arr8(d, k);
  k %= q();
  if (k.is_zero()) return 1;
  load_g(gx, gy);
  if (ec_mul(gx, gy, k, x, y) != 0) return 1;
  store_arr8(x, qx);
  store_arr8(y, qy);
  return 0;
}

// k must be secret and new for each signature: two signatures with the same k and different e are
// enough to solve for k and then d. On a return of 1, r and s are left unwritten.
int ec_sign(const d_uint32_t* d, const d_uint32_t* k, const d_uint32_t* e, d_uint32_t* r, d_uint32_t* s) {
  local_t kk, gx, gy, cx, cy, ee, key, product, sum;
  load_arr8(k, kk);
  kk %= q();
  if (kk.is_zero()) return 1;
  load_g(gx, gy);
  if (ec_mul(gx, gy, kk, cx, cy) != 0 || cx.is_zero()) return 1;
  load_arr8(e, ee);
  ee %= q();
  // check_scalars makes the same replacement, so signer and checker agree on a hash that is 0
  // modulo q; it also keeps e invertible there.
  if (ee.is_zero()) ee = 1;
  // r = x(C), already below q since p < q; s = (r d + k e) mod q
  load_arr8(d, key);
  BIGINT::mul(cx, key, sum);
  BIGINT::mul(kk, ee, product);
  sum += product;
  sum %= q();
  if (sum.is_zero()) return 1;
  store_arr8(cx, r);
  store_arr8(sum, s);
  return 0;
}

namespace {

// The common part of both checks: r' and s' reduced, z1 = s'/e' and z2 = -r'/e' modulo q. False for r' or s' = 0.
bool check_scalars(const d_uint32_t* e, const d_uint32_t* r, const d_uint32_t* s, BIGINT& rr, BIGINT& z1,
                   BIGINT& z2) {
  local_t ss, ee, v;
  load_arr8(r, rr);
  rr %= q();
  if (rr.is_zero()) return false;
  load_arr8(s, ss);
  ss %= q();
  if (ss.is_zero()) return false;
  load_arr8(e, ee);
  ee %= q();
  if (ee.is_zero()) ee = 1;
  BIGINT::mod_inverse(ee, q(), v);
  BIGINT::mul(ss, v, z1);
  z1 %= q();
  // From s = r d + k e follows k = s/e - (r/e) d, so z1 G + z2 Q gives back the signer's point C.
  // ss is reused here for q - r', which is the negated r'.
  ss = q();
  ss -= rr;
  BIGINT::mul(ss, v, z2);
  z2 %= q();
  return true;
}

int matches(BIGINT& x, const BIGINT& rr) {
  // x is below p and p < q, so this leaves the value as it is, in line with ec_sign storing x(C)
  // directly as r.
  x %= q();
  return x == rr ? 0 : 1;
}

}  // namespace

int ec_check(const d_uint32_t* e, const d_uint32_t* r, const d_uint32_t* s, const d_uint32_t* qx,
             const d_uint32_t* qy) {
  local_t rr, z1, z2, gx, gy, x, y, rx, ry;
  if (!check_scalars(e, r, s, rr, z1, z2)) return 1;
  load_g(gx, gy);
  load_arr8(qx, x);
  load_arr8(qy, y);
  if (ec_mul2(gx, gy, z1, x, y, z2, rx, ry) != 0) return 1;
  return matches(rx, rr);
}

int ec_check_by_table(const d_uint32_t* e, const d_uint32_t* r, const d_uint32_t* s, const ec_table_t& table) {
  local_t rr, z1, z2, rx, ry;
  if (!check_scalars(e, r, s, rr, z1, z2)) return 1;
  d_uint32_t w1[8];
  d_uint32_t w2[8];
  // ec_mul_table indexes all eight words of each scalar, so short values need the zero padding
  // that store_arr8 gives.
  store_arr8(z1, w1);
  store_arr8(z2, w2);
  if (ec_mul_table(w1, w2, table, rx, ry) != 0) return 1;
  return matches(rx, rr);
}

}  // namespace gost_ec_n
