// The decimal reader beside std::from_chars and strtoull, and the percent-escape encoders beside a plain copying
// loop, each pair on the same inputs in one binary so that their ratio holds on a noisy machine.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kern/number.h"
#include "kern/text.h"

namespace {

// 1024 decimal texts of up to max_digits digits (argument 0: up to 5 digits, 1: up to 20 digits within 64 bits).
std::vector<std::string> decimal_texts(int64_t set) {
  // The seed is fixed, so the three decimal benchmarks read identical texts for the same set
  // number.
  std::mt19937_64 rng(42);
  // Set 1 stops at 19 digits because the largest such text, 9999999999999999999, is still below
  // 2^64, so no input overflows the 64-bit result.
  const unsigned max_digits = set == 0 ? 5 : 19;
  std::vector<std::string> texts;
  for (int i = 0; i < 1024; ++i) {
    const unsigned digits = 1 + static_cast<unsigned>(rng() % max_digits);
    // Starting with 1 to 9 rules out leading zeros, so the number of significant digits is the
    // length that was drawn.
    std::string text(1, static_cast<char>('1' + rng() % 9));
    while (text.size() < digits) text.push_back(static_cast<char>('0' + rng() % 10));
    texts.push_back(text);
  }
  return texts;
}

size_t total_bytes(const std::vector<std::string>& texts) {
  size_t total = 0;
  for (const std::string& text : texts) total += text.size();
  return total;
}

void BM_decimal_string_to_number(benchmark::State& state) {
  const std::vector<std::string> texts = decimal_texts(state.range(0));
  for (auto _ : state)
    for (const std::string& text : texts)
      benchmark::DoNotOptimize(kern_n::string_to_number<d_uint64_t>(lstr_t(text), false, true));
  // The sum over the texts runs once after the timed loop, so it adds nothing to the measured
  // time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

void BM_decimal_from_chars(benchmark::State& state) {
  const std::vector<std::string> texts = decimal_texts(state.range(0));
  for (auto _ : state)
    for (const std::string& text : texts) {
      // std::from_chars leaves the value alone when it fails, so the zero keeps the later read
      // defined.
      d_uint64_t value = 0;
      std::from_chars(text.data(), text.data() + text.size(), value);
      benchmark::DoNotOptimize(value);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

void BM_decimal_strtoull(benchmark::State& state) {
  const std::vector<std::string> texts = decimal_texts(state.range(0));
  for (auto _ : state)
    for (const std::string& text : texts) benchmark::DoNotOptimize(std::strtoull(text.c_str(), nullptr, 10));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

BENCHMARK(BM_decimal_string_to_number)->Arg(0)->Arg(1);
BENCHMARK(BM_decimal_from_chars)->Arg(0)->Arg(1);
BENCHMARK(BM_decimal_strtoull)->Arg(0)->Arg(1);

// 4 KiB like a protocol parameter: mostly printable text with blanks, commas, line ends and a few binary bytes.
std::string escape_input() {
  std::mt19937 rng(7);
  const std::string common("abcdefghijklmnopqrstuvwxyz0123456789ABCDEF/._-");
  std::string bytes;
  // The size is checked before an append and two of the choices add two bytes, so the result can
  // be 4097 bytes long: 4095 plus a comma and a blank. The benchmarks therefore use input.size()
  // rather than 4096.
  while (bytes.size() < 4096) {
    // A pick of 0 to 99 gives about 80% common characters, 8% blanks, 4% comma pairs, 3% line ends
    // and 5% arbitrary bytes.
    const unsigned pick = rng() % 100;
    if (pick < 80)
      bytes.push_back(common[rng() % common.size()]);
    else if (pick < 88)
      bytes.push_back(' ');
    else if (pick < 92)
      bytes += ", ";
    else if (pick < 95)
      bytes += "\r\n";
    else
      bytes.push_back(static_cast<char>(rng() % 256));
  }
  return bytes;
}

void BM_escape_quote_string(benchmark::State& state) {
  const std::string input = escape_input();
  std::string out;
  for (auto _ : state) {
    out.clear();
    quote_string(input.data(), input.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_escape_quoted_length_and_quote_to_buffer(benchmark::State& state) {
  const std::string input = escape_input();
  // A percent escape takes three characters for one byte, so three times the input holds even a
  // text in which each byte is escaped.
  std::vector<char> buffer(3 * input.size());
  for (auto _ : state) {
    const size_t length = quoted_length(input.data(), input.size());
    // Keeps the compiler from dropping the counting pass, whose result is not used by the encoding
    // pass.
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(quote_to_buffer(input.data(), input.size(), buffer.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_escape_plain_copy_loop(benchmark::State& state) {
  const std::string input = escape_input();
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Allocates in the first iteration at the latest, so the push_back calls below never have to
    // regrow the string.
    out.reserve(input.size());
    for (char c : input) out.push_back(c);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, as the encoders do, so the rates compare directly although the escaped
  // output is longer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_escape_quote_string);
BENCHMARK(BM_escape_quoted_length_and_quote_to_buffer);
BENCHMARK(BM_escape_plain_copy_loop);

}  // namespace

BENCHMARK_MAIN();
