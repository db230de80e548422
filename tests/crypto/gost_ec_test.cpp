/*
 * Tests the curve arithmetic and the signatures built on it against libgcrypt, against the curve
 * equation and against identities between multiples of G. Values cross between eight-word arrays
 * and BIGINT through number and words; coordinates are reduced modulo p, scalars modulo q. The
 * point tests compare results with mul_g of a scalar worked out by integer arithmetic, so they
 * lean on the first test, which compares mul_g itself with libgcrypt. Signature tests share a
 * fixture that derives key, table, hash and nonce from a fixed seed, and its check runs both
 * verification routes on the same input.
 */
#include "crypto/gost_ec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/gost_sign.h"
#include "tests/crypto/gcrypt_reference.h"

namespace {

using namespace gost_ec_n;

// Wrapping the array in a struct lets it be copied, assigned and returned by value. Left
// uninitialised by a test, it is the number zero.
struct words_t {
  d_uint32_t w[8] = {};
};

BIGINT number(const d_uint32_t* words) {
  BIGINT n;
  load_arr8(words, n);
  return n;
}

BIGINT number(unsigned value) {
  BIGINT n;
  n = value;
  return n;
}

words_t words(const BIGINT& n) {
  words_t out;
  store_arr8(n, out.w);
  return out;
}

// Gives the residue in 0..m-1 for negative a too: a remainder of -3 with m = 7 becomes 4. on_curve
// and hash_giving_s depend on it, because their subtractions can go below zero.
BIGINT mod(const BIGINT& a, const BIGINT& m) {
  BIGINT r(a);
  r %= m;
  if (r < 0) r += m;
  return r;
}

BIGINT mul_mod(const BIGINT& a, const BIGINT& b, const BIGINT& m) {
  BIGINT r;
  BIGINT::mul(a, b, r);
  return mod(r, m);
}

// p is the modulus for coordinates, q the order of G and so the modulus for scalars. Reducing a
// scalar by p would give a different point.
const BIGINT& p() { return gost_signature_t::pcurve; }
const BIGINT& q() { return gost_signature_t::qcurve; }
BIGINT gx() { return number(gx_words); }
BIGINT gy() { return number(gy_words); }

// b of y^2 = x^3 - 3x + b, from G = (1, Gy): b = Gy^2 + 2.
BIGINT curve_b() {
  BIGINT b = mul_mod(gy(), gy(), p());
  b += 2u;
  return mod(b, p());
}

// Evaluates x^3 - 3x + b with a single reduction at the end. For G, where x = 1, the right side is
// 1 - 3 + Gy^2 + 2 = Gy^2, which is the left side.
bool on_curve(const BIGINT& x, const BIGINT& y) {
  BIGINT right = mul_mod(mul_mod(x, x, p()), x, p());
  BIGINT three_x(x);
  three_x *= 3u;
  right -= three_x;
  right += curve_b();
  return mul_mod(y, y, p()) == mod(right, p());
}

// x and y mean something only when status is 0; the edge tests expect status 1 where the product
// is infinity, which has no affine coordinates.
struct point_t {
  BIGINT x, y;
  int status = 0;
};

// k is passed on without a reduction, so that a test can hand over q itself. Callers that add or
// multiply scalars reduce them first.
point_t mul_g(const BIGINT& k) {
  point_t r;
  r.status = ec_mul(gx(), gy(), k, r.x, r.y);
  return r;
}

BIGINT random_scalar(std::mt19937& rng) {
  d_uint32_t w[8];
  for (auto& x : w) x = static_cast<d_uint32_t>(rng());
  return mod(number(w), q());
}

// libgcrypt's point arithmetic on the same explicit curve.
class gcry_curve_t {
 public:
  // init_gcrypt has to run before the other libgcrypt calls. Failures are reported with EXPECT
  // because ASSERT returns from the function, which a constructor does not allow.
  gcry_curve_t() {
    init_gcrypt();
    gcry_sexp_t params = nullptr;
    const std::string text = "(ecc " + curve_fields() + ")";
    EXPECT_EQ(0u, gcry_sexp_new(&params, text.data(), text.size(), 1));
    EXPECT_EQ(0u, gcry_mpi_ec_new(&ctx_, params, nullptr));
    gcry_sexp_release(params);
  }
  ~gcry_curve_t() { gcry_ctx_release(ctx_); }

  // The curve's p, a, b, g and n as libgcrypt's key fields.
  static std::string curve_fields() {
    // The curve's a is -3, written as p - 3 because the field holds unsigned hex digits.
    BIGINT a(p());
    a -= 3u;
    // The 04 prefix marks an uncompressed point: x followed by y. libgcrypt splits the digits in
    // the middle, so both halves need the same width even though Gx is 1.
    return "(p #" + gcry_hex(p()) + "#)(a #" + gcry_hex(a) + "#)(b #" + gcry_hex(curve_b()) + "#)(g #04" +
           gcry_hex(gx()) + gcry_hex(gy()) + "#)(n #" + gcry_hex(q()) + "#)";
  }

  // k * G, affine; false for infinity.
  bool mul_g(const BIGINT& k, BIGINT& x, BIGINT& y) {
    gcry_mpi_t scalar = to_mpi(k);
    // The last argument asks for a copy of the point, which is why g is released below while the
    // context keeps its own.
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx_, 1);
    gcry_mpi_point_t result = gcry_mpi_point_new(0);
    gcry_mpi_ec_mul(result, scalar, g, ctx_);
    gcry_mpi_t mx = gcry_mpi_new(0), my = gcry_mpi_new(0);
    // Infinity has no affine form, and libgcrypt reports it with a nonzero result. x and y then
    // keep their old values, so callers must look at the return value first.
    const bool finite = gcry_mpi_ec_get_affine(mx, my, result, ctx_) == 0;
    if (finite) {
      x = from_mpi(mx);
      y = from_mpi(my);
    }
    gcry_mpi_release(mx);
    gcry_mpi_release(my);
    gcry_mpi_point_release(result);
    gcry_mpi_point_release(g);
    gcry_mpi_release(scalar);
    return finite;
  }

  // Writes the eight words as 32 big-endian bytes: byte 0 is the top byte of word 7, byte 5 is
  // word 6 shifted right by 16, byte 31 is the low byte of word 0. The caller releases the result.
  static gcry_mpi_t to_mpi(const BIGINT& n) {
    unsigned char bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(n.word(7 - i / 4) >> (8 * (3 - i % 4)));
    gcry_mpi_t m = nullptr;
    gcry_mpi_scan(&m, GCRYMPI_FMT_USG, bytes, 32, nullptr);
    return m;
  }
  // libgcrypt prints no leading zero bytes, so positions are counted from the end. For 0x010203
  // three bytes are written; the first has from_end = 2 and goes into word 0 shifted by 16. Zero
  // prints no bytes and leaves w zero.
  static BIGINT from_mpi(gcry_mpi_t m) {
    unsigned char bytes[32] = {};
    size_t written = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, bytes, 32, &written, m);
    d_uint32_t w[8] = {};
    for (size_t i = 0; i < written; ++i) {
      const size_t from_end = written - 1 - i;
      w[from_end / 4] |= static_cast<d_uint32_t>(bytes[i]) << (8 * (from_end % 4));
    }
    return number(w);
  }

 private:
  gcry_ctx_t ctx_ = nullptr;
};

TEST(gost_ec, scalar_multiples_of_g_match_libgcrypt_and_lie_on_the_curve) {
  std::mt19937 rng(31);
  gcry_curve_t reference;
  for (int round = 0; round < 40; ++round) {
    // The first three rounds use k = 2, 3 and 4, where a failure is easiest to follow by hand; the
    // rest use scalars of full size.
    const BIGINT k = round < 3 ? number(static_cast<unsigned>(round + 2)) : random_scalar(rng);
    SCOPED_TRACE(gcry_hex(k));
    const point_t ours = mul_g(k);
    ASSERT_EQ(ours.status, 0);
    EXPECT_TRUE(on_curve(ours.x, ours.y));
    BIGINT x, y;
    ASSERT_TRUE(reference.mul_g(k, x, y));
    EXPECT_EQ(gcry_hex(ours.x), gcry_hex(x));
    EXPECT_EQ(gcry_hex(ours.y), gcry_hex(y));
  }
}

TEST(gost_ec, multiplication_edges_one_order_and_order_minus_one) {
  const point_t one = mul_g(number(1u));
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(one.x == gx() && one.y == gy());
  // q G is infinity, and so is 0 G. The two calls show that a multiple of the order is reported
  // the same way as a plain zero.
  EXPECT_EQ(mul_g(q()).status, 1);
  EXPECT_EQ(mul_g(BIGINT()).status, 1);
  BIGINT q_minus_1(q());
  q_minus_1 -= 1u;
  const point_t minus_g = mul_g(q_minus_1);
  ASSERT_EQ(minus_g.status, 0);
  // (q - 1) G = -G, and negation keeps x and turns y into p - y.
  BIGINT neg_y(p());
  neg_y -= gy();
  EXPECT_TRUE(minus_g.x == gx() && minus_g.y == neg_y);
}

TEST(gost_ec, doubling_addition_and_affine_conversion_agree) {
  std::mt19937 rng(32);
  for (int round = 0; round < 10; ++round) {
    const BIGINT a = random_scalar(rng);
    const BIGINT b = random_scalar(rng);
    const point_t pa = mul_g(a);
    const point_t pb = mul_g(b);
    BIGINT sum_scalar(a);
    // The sum can reach past q, so it is reduced before mul_g: a G + b G = ((a + b) mod q) G.
    sum_scalar += b;
    const point_t expected_sum = mul_g(mod(sum_scalar, q()));

    BIGINT x, y, z;
    // z = 1 makes an affine point a valid projective input. The result comes back with some other
    // z, so its x and y can be compared only after ec_to_affine, which works in place and leaves z
    // = 1.
    ec_add(pa.x, pa.y, number(1u), pb.x, pb.y, number(1u), x, y, z);
    ec_to_affine(x, y, z);
    EXPECT_TRUE(x == expected_sum.x && y == expected_sum.y);
    EXPECT_TRUE(z == 1);

    BIGINT twice(a);
    twice <<= 1;
    const point_t expected_double = mul_g(mod(twice, q()));
    ec_double(pa.x, pa.y, number(1u), x, y, z);
    ec_to_affine(x, y, z);
    EXPECT_TRUE(x == expected_double.x && y == expected_double.y);
    // Adding a point to itself goes through doubling.
    ec_add(pa.x, pa.y, number(1u), pa.x, pa.y, number(1u), x, y, z);
    ec_to_affine(x, y, z);
    EXPECT_TRUE(x == expected_double.x && y == expected_double.y);
  }
}

TEST(gost_ec, infinity_is_kept_through_addition_and_affine_form) {
  const point_t g = mul_g(number(1u));
  BIGINT x, y, z;
  // P + (-P) is infinity.
  BIGINT neg_y(p());
  neg_y -= g.y;
  ec_add(g.x, g.y, number(1u), g.x, neg_y, number(1u), x, y, z);
  // Only z is looked at here, since z = 0 alone marks infinity. After ec_to_affine all three
  // coordinates are expected to be zero.
  EXPECT_TRUE(z.is_zero());
  ec_to_affine(x, y, z);
  EXPECT_TRUE(x.is_zero() && y.is_zero() && z.is_zero());
  // Infinity + P = P, P + infinity = P.
  BIGINT zero;
  ec_add(zero, zero, zero, g.x, g.y, number(1u), x, y, z);
  EXPECT_TRUE(x == g.x && y == g.y && z == 1);
  ec_add(g.x, g.y, number(1u), zero, zero, zero, x, y, z);
  EXPECT_TRUE(x == g.x && y == g.y && z == 1);
  // With y = 0 the tangent is vertical and the double is infinity, here as (1, 1, 0). The input
  // need not lie on the curve: at x = 1 the equation would give y = 0 only if Gy were 0.
  ec_double(g.x, zero, number(1u), x, y, z);
  EXPECT_TRUE(x == 1 && y == 1 && z.is_zero());
}

TEST(gost_ec, two_point_multiplication_and_the_table_agree_with_single_multiplications) {
  std::mt19937 rng(33);
  const BIGINT d = random_scalar(rng);
  const point_t key = mul_g(d);
  words_t kx = words(key.x), ky = words(key.y);
  ec_table_t table;
  ec_create_table(kx.w, ky.w, table);
  // Entry 0 would be 0 G + 0 Q, infinity, which has no affine x and y to store.
  EXPECT_EQ(table.valid[0], 0u);
  for (int i = 1; i < 16; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(table.valid[i], 1u);
    // Entry i is (bit0 + 2^128 bit1) G + (bit2 + 2^128 bit3) Q = (bit0 + 2^128 bit1 + d (bit2 + 2^128 bit3)) G.
    BIGINT scalar;
    // half is 2^128. For i = 5 the scalar is 1 + d; for i = 10 it is 2^128 + 2^128 d.
    BIGINT half = number(1u);
    half <<= 128;
    if (i & 1) scalar += 1u;
    if (i & 2) scalar += half;
    BIGINT qpart;
    if (i & 4) qpart += 1u;
    if (i & 8) qpart += half;
    BIGINT dq;
    BIGINT::mul(d, qpart, dq);
    scalar += dq;
    const point_t expected = mul_g(mod(scalar, q()));
    EXPECT_TRUE(number(table.x[i]) == expected.x && number(table.y[i]) == expected.y);
  }
  for (int round = 0; round < 10; ++round) {
    const BIGINT z1 = random_scalar(rng);
    const BIGINT z2 = random_scalar(rng);
    BIGINT total;
    // Since Q = d G, z1 G + z2 Q = (z1 + z2 d) G. One multiplication by G therefore gives the
    // expected point for both two-scalar routines.
    BIGINT::mul(z2, d, total);
    total += z1;
    const point_t expected = mul_g(mod(total, q()));
    BIGINT x, y;
    ASSERT_EQ(ec_mul2(gx(), gy(), z1, key.x, key.y, z2, x, y), 0);
    EXPECT_TRUE(x == expected.x && y == expected.y);
    const words_t w1 = words(z1), w2 = words(z2);
    ASSERT_EQ(ec_mul_table(w1.w, w2.w, table, x, y), 0);
    EXPECT_TRUE(x == expected.x && y == expected.y);
  }
  BIGINT x, y;
  const words_t none;
  // With both scalars zero the sum is infinity, reported as status 1 as in ec_mul.
  EXPECT_EQ(ec_mul_table(none.w, none.w, table, x, y), 1);
}

TEST(gost_ec, key_creation_refuses_zero_modulo_q) {
  words_t qx, qy;
  const words_t zero;
  EXPECT_EQ(ec_create_key(zero.w, qx.w, qy.w), 1);
  EXPECT_EQ(ec_create_key(q_words, qx.w, qy.w), 1);
  const words_t five = words(number(5u));
  ASSERT_EQ(ec_create_key(five.w, qx.w, qy.w), 0);
  const point_t expected = mul_g(number(5u));
  EXPECT_TRUE(number(qx.w) == expected.x && number(qy.w) == expected.y);
}

class signature_fixture : public ::testing::Test {
 protected:
  // The order matters: ec_create_key fills qx and qy, which ec_create_table then reads. googletest
  // builds a new fixture for each test, so one test cannot disturb the values of another.
  void SetUp() override {
    std::mt19937 rng(34);
    d = words(random_scalar(rng));
    ASSERT_EQ(ec_create_key(d.w, qx.w, qy.w), 0);
    ec_create_table(qx.w, qy.w, table);
    e = words(random_scalar(rng));
    k = words(random_scalar(rng));
  }

  int check(const words_t& hash, const words_t& r, const words_t& s) {
    const int plain = ec_check(hash.w, r.w, s.w, qx.w, qy.w);
    EXPECT_EQ(plain, ec_check_by_table(hash.w, r.w, s.w, table)) << "the two checks disagree";
    return plain;
  }

  // The hash for which signing with d and k gives s == wanted (r depends on k alone): e = (wanted - r d) / k mod q.
  words_t hash_giving_s(unsigned wanted) {
    // Signing with the fixture's e serves only to obtain r; the s it gives is not used.
    words_t r, s;
    EXPECT_EQ(ec_sign(d.w, k.w, e.w, r.w, s.w), 0);
    BIGINT r_d;
    BIGINT::mul(number(r.w), number(d.w), r_d);
    // With small numbers, q = 11, k = 3, r d = 7 and wanted = 5: the target is 5 - 7 = -2, or 9
    // modulo 11; the inverse of 3 is 4, so e = 36 mod 11 = 3. Signing then gives s = 7 + 3 * 3 =
    // 16, which is 5 modulo 11.
    BIGINT target = number(wanted);
    target -= r_d;
    BIGINT k_inverse;
    EXPECT_EQ(BIGINT::mod_inverse(number(k.w), q(), k_inverse), 0);
    return words(mul_mod(mod(target, q()), k_inverse, q()));
  }

  words_t d, qx, qy, e, k;
  ec_table_t table;
};

TEST_F(signature_fixture, a_signature_with_a_given_nonce_checks_and_any_change_fails) {
  words_t r, s;
  ASSERT_EQ(ec_sign(d.w, k.w, e.w, r.w, s.w), 0);
  // r is the x coordinate of k G; s = r d + k e mod q.
  EXPECT_TRUE(number(r.w) == mul_g(number(k.w)).x);
  BIGINT expected_s = mul_g(number(k.w)).x;
  BIGINT::mul(expected_s, number(d.w), expected_s);
  BIGINT ke;
  BIGINT::mul(number(k.w), number(e.w), ke);
  expected_s += ke;
  EXPECT_TRUE(number(s.w) == mod(expected_s, q()));

  EXPECT_EQ(check(e, r, s), 0);
  const struct {
    const char* what;
    bool change_r;
    int delta;
  } changes[] = {{"r + 1", true, 1}, {"r - 1", true, -1}, {"s + 1", false, 1}, {"s - 1", false, -1}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    BIGINT changed = number(c.change_r ? r.w : s.w);
    changed += c.delta;
    // Fresh copies in each round, so that exactly one of r and s differs from the valid signature.
    words_t r2 = r, s2 = s;
    (c.change_r ? r2 : s2) = words(changed);
    EXPECT_EQ(check(e, r2, s2), 1);
  }
  words_t e2 = words(number(e.w) += 1u);
  EXPECT_EQ(check(e2, r, s), 1);
}

TEST_F(signature_fixture, signing_refuses_a_nonce_of_zero_modulo_q) {
  words_t r, s;
  const words_t zero;
  // A nonce of 0 or q makes k G infinity, which has no x coordinate to take r from.
  EXPECT_EQ(ec_sign(d.w, zero.w, e.w, r.w, s.w), 1);
  EXPECT_EQ(ec_sign(d.w, q_words, e.w, r.w, s.w), 1);
}

// With e = 0 the formula would shrink to s = r d, and d would follow from a division by r. The
// check has to make the same replacement, which is why both 0 and q are accepted as the hash here.
TEST_F(signature_fixture, a_hash_of_zero_modulo_q_is_signed_as_one) {
  words_t r, s;
  const words_t zero;
  ASSERT_EQ(ec_sign(d.w, k.w, zero.w, r.w, s.w), 0);
  const words_t one = words(number(1u));
  words_t r1, s1;
  ASSERT_EQ(ec_sign(d.w, k.w, one.w, r1.w, s1.w), 0);
  EXPECT_TRUE(number(s.w) == number(s1.w));
  EXPECT_EQ(check(zero, r, s), 0);
  EXPECT_EQ(check(words(q()), r, s), 0);
}

TEST_F(signature_fixture, check_reduces_r_and_s_modulo_q_first) {
  words_t r, s;
  const words_t zero;
  ASSERT_EQ(ec_sign(d.w, k.w, e.w, r.w, s.w), 0);
  const words_t qw = words(q());
  // Zero and q are the same residue, so each must be refused for r as well as for s.
  EXPECT_EQ(check(e, zero, s), 1);
  EXPECT_EQ(check(e, qw, s), 1);
  EXPECT_EQ(check(e, r, zero), 1);
  EXPECT_EQ(check(e, r, qw), 1);

  // A hash chosen so that s comes out as 5: then s + q still fits eight words and must be accepted as s.
  const words_t chosen_e = hash_giving_s(5);
  words_t r5, s5;
  ASSERT_EQ(ec_sign(d.w, k.w, chosen_e.w, r5.w, s5.w), 0);
  ASSERT_TRUE(number(s5.w) == 5u);
  BIGINT s_plus_q(q());
  s_plus_q += 5u;
  EXPECT_EQ(check(chosen_e, r5, words(s_plus_q)), 0);
}

// libgcrypt's GOST signatures on the same explicit curve.
class gcry_gost_t {
 public:
  explicit gcry_gost_t(const words_t& qx, const words_t& qy, const words_t* d = nullptr) {
    init_gcrypt();
    // The field named q in this key is the public point, while the order q() travels as n inside
    // curve_fields. The point is given for a private key too; d is added only when present.
    std::string text = std::string(d != nullptr ? "(private-key" : "(public-key") + "(ecc " +
                       gcry_curve_t::curve_fields() + "(q #04" + gcry_hex(number(qx.w)) + gcry_hex(number(qy.w)) +
                       "#)";
    if (d != nullptr) text += "(d #" + gcry_hex(number(d->w)) + "#)";
    text += "))";
    EXPECT_EQ(0u, gcry_sexp_new(&key_, text.data(), text.size(), 1));
  }
  ~gcry_gost_t() { gcry_sexp_release(key_); }

  // A nonzero status of whatever kind counts as a refusal, so false does not tell a wrong
  // signature from a value libgcrypt rejects for its range.
  bool verify(const words_t& e, const words_t& r, const words_t& s) {
    gcry_sexp_t data = value_sexp(e);
    gcry_sexp_t sig = nullptr;
    const std::string text =
        "(sig-val (gost (r #" + gcry_hex(number(r.w)) + "#)(s #" + gcry_hex(number(s.w)) + "#)))";
    EXPECT_EQ(0u, gcry_sexp_new(&sig, text.data(), text.size(), 1));
    const gcry_error_t status = gcry_pk_verify(sig, data, key_);
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return status == 0;
  }

  // libgcrypt picks its own nonce, so r and s cannot be compared with ours; they can only be
  // verified. If signing fails, r and s stay as they were.
  void sign(const words_t& e, words_t& r, words_t& s) {
    gcry_sexp_t data = value_sexp(e);
    gcry_sexp_t sig = nullptr;
    ASSERT_EQ(0u, gcry_pk_sign(&sig, data, key_));
    r = words(part(sig, "r"));
    s = words(part(sig, "s"));
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
  }

 private:
  static gcry_sexp_t value_sexp(const words_t& e) {
    gcry_sexp_t data = nullptr;
    const std::string text = "(data (flags gost) (value #" + gcry_hex(number(e.w)) + "#))";
    EXPECT_EQ(0u, gcry_sexp_new(&data, text.data(), text.size(), 1));
    return data;
  }
  static BIGINT part(gcry_sexp_t sig, const char* name) {
    gcry_sexp_t token = gcry_sexp_find_token(sig, name, 0);
    // Element 0 of the token is its name, element 1 the number.
    gcry_mpi_t m = gcry_sexp_nth_mpi(token, 1, GCRYMPI_FMT_USG);
    BIGINT value = gcry_curve_t::from_mpi(m);
    gcry_mpi_release(m);
    gcry_sexp_release(token);
    return value;
  }

  gcry_sexp_t key_ = nullptr;
};

TEST_F(signature_fixture, libgcrypt_verifies_our_signatures_and_we_verify_its_own) {
  std::mt19937 rng(35);
  gcry_gost_t public_key(qx, qy);
  gcry_gost_t private_key(qx, qy, &d);
  for (int round = 0; round < 8; ++round) {
    const words_t hash = words(random_scalar(rng));
    const words_t nonce = words(random_scalar(rng));
    words_t r, s;
    ASSERT_EQ(ec_sign(d.w, nonce.w, hash.w, r.w, s.w), 0);
    EXPECT_TRUE(public_key.verify(hash, r, s));
    words_t wrong = s;
    wrong.w[0] ^= 1;
    EXPECT_FALSE(public_key.verify(hash, r, wrong));

    words_t gr, gs;
    private_key.sign(hash, gr, gs);
    EXPECT_EQ(check(hash, gr, gs), 0);
  }
}

TEST_F(signature_fixture, libgcrypt_refuses_s_plus_q_where_we_reduce_it) {
  // The deliberate difference: we reduce r and s modulo q, libgcrypt requires them below q.
  const words_t chosen_e = hash_giving_s(9);
  words_t r, s;
  ASSERT_EQ(ec_sign(d.w, k.w, chosen_e.w, r.w, s.w), 0);
  BIGINT s_plus_q(q());
  s_plus_q += 9u;
  gcry_gost_t public_key(qx, qy);
  // Accepting the plain s first shows that the signature itself is valid, so the refusal of s + q
  // comes from its range.
  EXPECT_TRUE(public_key.verify(chosen_e, r, s));
  EXPECT_FALSE(public_key.verify(chosen_e, r, words(s_plus_q)));
  EXPECT_EQ(check(chosen_e, r, words(s_plus_q)), 0);
}

}  // namespace
