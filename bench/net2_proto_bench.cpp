// The a2s text protocol beside its references in one binary: the command parser against a memchr line splitter
// over the same bytes (both fed in 512-byte blocks and whole), the command builder against a plain std::string
// builder with the same escaping, split_and_dequote_params on its own, and the cost of one signal emission.

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kern/text.h"
#include "net2/proto/cmd_builder.h"
#include "net2/proto/cmd_handler_base.h"
#include "net2/proto/text_protocol_layer.h"
#include "tests/net2/proto/proto_test_support.h"

namespace {

using net2::proto::cmd_builder;
using net2::proto::text_protocol_layer;

constexpr size_t command_count = 20000;

struct params_t {
  const char* name;
  std::vector<std::string> texts;
  uint32_t number;
};

// Typical small commands: three to six parameters, a third of them with bytes that need escaping.
const std::vector<params_t>& commands() {
  static const std::vector<params_t> list = [] {
    std::mt19937 rng(7);
    static const char* names[] = {"STAT", "VIRUS", "CONFIG", "ACCEPTED", "JOBRESULT"};
    static const char* words[] = {"scanner", "mail filter", "/home/user/file.doc", "EICAR-Test-File", "ok",
                                  "Trojan.Win32, gen", "1.2.3", "yes", "daemon"};
    std::vector<params_t> out;
    for (size_t i = 0; i < command_count; ++i) {
      params_t p{names[rng() % 5], {}, static_cast<uint32_t>(rng())};
      const size_t count = 2 + rng() % 4;
      for (size_t j = 0; j < count; ++j) p.texts.push_back(words[rng() % 9]);
      out.push_back(p);
    }
    return out;
  }();
  return list;
}

// All parameters in one group, as the commands of the server protocol are written: one allocation per command.
net2::request_queue build(const params_t& p) {
  const cmd_builder::quote_opts q = cmd_builder::quote_escape;
  const std::vector<std::string>& t = p.texts;
  cmd_builder builder(p.name, false);
  switch (t.size()) {
    case 2:
      builder.params(p.number, t[0], t[1], q);
      break;
    case 3:
      builder.params(p.number, t[0], t[1], t[2], q);
      break;
    case 4:
      builder.params(p.number, t[0], t[1], t[2], t[3], q);
      break;
    default:
      builder.params(p.number, t[0], t[1], t[2], t[3], t[4], q);
      break;
  }
  return builder.get();
}

// The numbered stream as the server sends it.
const std::string& stream() {
  static const std::string bytes = [] {
    std::string out;
    uint32_t seq = 0;
    for (const params_t& p : commands()) out += std::to_string(seq++) + " " + proto_test_n::bytes_of(build(p));
    return out;
  }();
  return bytes;
}

void feed_parser(benchmark::State& state, size_t block) {
  const std::string& bytes = stream();
  size_t commands_seen = 0;
  for (auto _ : state) {
    const boost::shared_ptr<text_protocol_layer> layer = text_protocol_layer::create(
        boost::make_shared<proto_test_n::recording_lower_t>(), net2::proto::text_protocol_layer_options());
    layer->sig_all_arrived.connect([&](uint32_t, const std::string&, boost::optional<unsigned int>,
                                       const text_protocol_layer::params_range_t& params,
                                       std::vector<char>&) { commands_seen += params.size() != 0; });
    for (size_t at = 0; at < bytes.size(); at += block) {
      net2::request_queue data = net2::request_queue::request::wrap_const_buf(
          bytes.data() + at, std::min(block, bytes.size() - at), net2::request_queue::callback_t());
      layer->on_data_arrived(data);
    }
  }
  benchmark::DoNotOptimize(commands_seen);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * command_count));
}

// The reference: lines collected across blocks with memchr and handed to a callback, as a line-based reader does.
void feed_splitter(benchmark::State& state, size_t block) {
  const std::string& bytes = stream();
  size_t lines_seen = 0;
  const std::function<void(const std::string&)> on_line = [&](const std::string& line) {
    lines_seen += !line.empty();
  };
  for (auto _ : state) {
    std::string line;
    for (size_t at = 0; at < bytes.size(); at += block) {
      const char* p = bytes.data() + at;
      const char* end = p + std::min(block, bytes.size() - at);
      while (p != end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf == nullptr) {
          line.append(p, end);
          break;
        }
        line.append(p, lf);
        on_line(line);
        line.clear();
        p = lf + 1;
      }
    }
  }
  benchmark::DoNotOptimize(lines_seen);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * command_count));
}

// Not a goal of its own: one signal emission to one slot, as the parser raises two per command. It is the floor
// under the parser's figure, beside the splitter's cost per line.
void BM_all_arrived_emission(benchmark::State& state) {
  const boost::shared_ptr<text_protocol_layer> layer = text_protocol_layer::create(
      boost::make_shared<proto_test_n::recording_lower_t>(), net2::proto::text_protocol_layer_options());
  size_t commands_seen = 0;
  layer->sig_all_arrived.connect([&](uint32_t, const std::string&, boost::optional<unsigned int>,
                                     const text_protocol_layer::params_range_t&,
                                     std::vector<char>&) { ++commands_seen; });
  const std::string name = "STAT";
  std::vector<char> body;
  for (auto _ : state) {
    for (size_t i = 0; i < command_count; ++i) {
      layer->sig_all_arrived(static_cast<uint32_t>(i), name, boost::none, text_protocol_layer::params_range_t(), body);
    }
  }
  benchmark::DoNotOptimize(commands_seen);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * command_count));
}

void BM_parser_512(benchmark::State& state) { feed_parser(state, 512); }
void BM_memchr_splitter_512(benchmark::State& state) { feed_splitter(state, 512); }
void BM_parser_whole(benchmark::State& state) { feed_parser(state, stream().size()); }
void BM_memchr_splitter_whole(benchmark::State& state) { feed_splitter(state, stream().size()); }

void BM_cmd_builder(benchmark::State& state) {
  size_t total = 0;
  for (auto _ : state) {
    for (const params_t& p : commands()) total += build(p).data_size();
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * command_count));
}

void append_escaped(const std::string& text, std::string& out) {
  const size_t at = out.size();
  out.resize(at + quoted_length(text.data(), text.size()));
  quote_to_buffer(text.data(), text.size(), &out[at]);
}

// The reference: the same bytes appended to a std::string, then handed over as one request.
void BM_string_builder(benchmark::State& state) {
  size_t total = 0;
  for (auto _ : state) {
    for (const params_t& p : commands()) {
      std::string text = p.name;
      text += ' ';
      text += std::to_string(p.number);
      for (const std::string& param : p.texts) {
        text += ' ';
        append_escaped(param, text);
      }
      text += "\r\n";
      total += net2::request_queue::request::take(text, net2::request_queue::callback_t()).data_size();
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * command_count));
}

void BM_split_and_dequote_params(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const params_t& p : commands()) {
    const std::string line = proto_test_n::bytes_of(build(p));
    texts.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 3));
  }
  size_t count = 0;
  for (auto _ : state) {
    for (std::string& text : texts) {
      count += net2::proto::split_and_dequote_params(net2::proto::ch_ptr_rng(&text[0], &text[0] + text.size())).size();
    }
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * command_count));
}

}  // namespace

BENCHMARK(BM_parser_512);
BENCHMARK(BM_memchr_splitter_512);
BENCHMARK(BM_parser_whole);
BENCHMARK(BM_memchr_splitter_whole);
BENCHMARK(BM_cmd_builder);
BENCHMARK(BM_string_builder);
BENCHMARK(BM_split_and_dequote_params);
BENCHMARK(BM_all_arrived_emission);

BENCHMARK_MAIN();
