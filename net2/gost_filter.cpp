/*
 * Sets up the cipher contexts for a connection's two directions and runs request bytes through
 * them. Both constructors go through key_context, which keys the context and settles its starting
 * gamma with init_gost_crypto. Each transform then advances that same context, so buffers must be
 * passed in stream order.
 */
#include "net2/gost_filter.h"

#include <cstring>

#include "kern/callstack.h"

namespace net2 {

namespace {

void key_context(gost_crypto_t& context, const std::string& key, d_uint32_t* synchro, bool generate) {
  KERN_CATCH_POINT();
  // With generate true, init_gost_crypto enciphers the gamma drawn here into the synchro, so this
  // must come first; with generate false, set_iv replaces it.
  context.random_iv();
  context.set_key(key.c_str(), std::strlen(key.c_str()));
  init_gost_crypto(context, synchro, generate);
}

}  // namespace

void init_gost_crypto(gost_crypto_t& context, d_uint32_t* synchro, bool generate) {
  KERN_CATCH_POINT();
  if (generate) {
    synchro[0] = context.gamma()[0];
    synchro[1] = context.gamma()[1];
    context.encrypt_block(synchro, synchro);
    return;
  }
  const d_uint32_t words[2] = {synchro[0], synchro[1]};
  d_uint32_t gamma[2];
  context.decrypt_block(words, gamma);
  context.set_iv(gamma);
}

gost_encrypt_filter::gost_encrypt_filter(const std::string& key, d_uint32_t* synchro, bool generate) {
  key_context(context_, key, synchro, generate);
}

request_queue gost_encrypt_filter::transform(request_queue& data) {
  KERN_CATCH_POINT();
  // Outgoing requests may hold constant, shared or mapped bytes: encipher a copy, never the producer's bytes.
  request_queue copy = data.clone();
  do_gost_transformation(copy, context_, &gost_crypto_t::cfb_b_encrypt);
  return copy;
}

gost_decrypt_filter::gost_decrypt_filter(const std::string& key, d_uint32_t* synchro, bool generate) {
  key_context(context_, key, synchro, generate);
}

request_queue gost_decrypt_filter::transform(request_queue& data) {
  KERN_CATCH_POINT();
  do_gost_transformation(data, context_, &gost_crypto_t::cfb_b_decrypt);
  request_queue result(std::move(data));
  return result;
}

}  // namespace net2
