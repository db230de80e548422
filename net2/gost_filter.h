#pragma once

// The GOST 28147-89 stream filters of a connection: 64-bit cipher feedback, byte-wise, from a synchro the two peers
// share. One peer draws a random gamma and sends it enciphered with the key in simple substitution (one block);
// every filter built over those words with `generate` false deciphers them and starts from that gamma at byte 0.
// Each filter's context is the whole running state, carried from one buffer and one transform to the next.
//
// No lock: the transformation layer calls a filter under its own lock. The filters raise nothing of their own;
// a wrong key or synchro is not detected (the bytes decipher to other bytes).

#include <boost/asio/buffer.hpp>

#include <string>

#include "crypto/gost_crypto.h"
#include "kern/amtypes.h"
#include "net2/detail/slices.h"
#include "net2/layer_interfaces.h"

namespace net2 {

// generate true: synchro := E(K, the context's gamma); the context keeps its gamma and position.
// generate false: the context's gamma := D(K, synchro), position 0; the caller's words are unchanged.
void init_gost_crypto(gost_crypto_t& context, d_uint32_t* synchro, bool generate);

// Runs one of the context's byte-wise feedback operations in place over every request's writable view, in order,
// in slices the operation's length parameter can hold. A request that refuses a writable view raises; the requests
// before it stay processed.
template <class length_t>
void do_gost_transformation(request_queue& data, gost_crypto_t& context,
                            void (gost_crypto_t::*operation)(const unsigned char*, unsigned char*, length_t)) {
  for (request_queue::request& r : data) {
    const boost::asio::mutable_buffer bytes = r;
    detail::for_each_slice<length_t>(static_cast<unsigned char*>(bytes.data()), bytes.size(),
                                     [&](unsigned char* start, length_t length, bool) {
                                       if (length != 0) (context.*operation)(start, start, length);
                                     });
  }
}

class gost_encrypt_filter : public outcoming_filter {
 public:
  // Keys the context with the key text up to its first NUL, then sets it up from the synchro (init_gost_crypto).
  gost_encrypt_filter(const std::string& key, d_uint32_t* synchro, bool generate);

  // Enciphers a copy of the input (without callbacks) and returns it; the input keeps its plain bytes and its
  // callbacks for the caller to complete.
  request_queue transform(request_queue& data) override;
  // Always empty: the cipher holds no pending byte.
  request_queue flush() override { return request_queue(); }
  const char* name() override { return "GOST encryption filter"; }

 private:
  gost_crypto_t context_;
};

class gost_decrypt_filter : public incoming_filter {
 public:
  gost_decrypt_filter(const std::string& key, d_uint32_t* synchro, bool generate);

  // Deciphers the received buffers where they lie and moves them all into the result.
  request_queue transform(request_queue& data) override;
  const char* name() override { return "GOST decryption filter"; }

 private:
  gost_crypto_t context_;
};

}  // namespace net2
