#pragma once

// The server's end of a session's compressed or enciphered channel, for tests and benchmarks that play the server:
// what it sends passes deflate then GOST encryption (each filter flushed, a sync flush per command), what it
// receives GOST decryption then inflate. Both directions start from the password and the two synchronisation words
// that AUTHORIZE OK carries.

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "net2/gost_filter.h"
#include "net2/zlib_filter.h"
#include "tests/net2/queue_bytes.h"

namespace session_test_n {

class channel_codec_t {
 public:
  void compress() {
    out_.push_back(boost::make_shared<net2::zlib_deflate_filter>());
    in_.push_back(boost::make_shared<net2::zlib_inflate_filter>());
  }
  void encipher(const std::string& password, d_uint32_t first, d_uint32_t second) {
    d_uint32_t synchro[2] = {first, second};
    out_.push_back(boost::make_shared<net2::gost_encrypt_filter>(password, synchro, false));
    in_.insert(in_.begin(), boost::make_shared<net2::gost_decrypt_filter>(password, synchro, false));
  }
  std::string encode(const std::string& plain) {
    net2::request_queue data = net2::request_queue::request::create_cloned(plain.data(), plain.size(), {});
    for (const boost::shared_ptr<net2::outcoming_filter>& filter : out_) {
      net2::request_queue out = filter->transform(data);
      out.push_back(filter->flush());
      data = std::move(out);
    }
    return net2_test_n::bytes_of(data);
  }
  // Decodes the next received bytes; the filters keep their state between calls.
  std::string decode(const char* bytes, size_t size) {
    net2::request_queue data = net2::request_queue::request::create_cloned(bytes, size, {});
    for (const boost::shared_ptr<net2::incoming_filter>& filter : in_) data = filter->transform(data);
    return net2_test_n::bytes_of(data);
  }
  std::string decode(const std::string& received) { return decode(received.data(), received.size()); }

 private:
  std::vector<boost::shared_ptr<net2::outcoming_filter>> out_;
  std::vector<boost::shared_ptr<net2::incoming_filter>> in_;
};

}  // namespace session_test_n
