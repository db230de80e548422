/*
 * Each create() works in two steps: the constructor takes the layer below, and postconstruct()
 * runs only once a shared_ptr owns the application, never from the constructor.
 */
#include "tests/net2/proto/dispatch_app.h"

namespace proto_test_n {

boost::shared_ptr<journal_app_t> journal_app_t::create(
    const boost::shared_ptr<net2::proto::text_protocol_layer>& down) {
  const boost::shared_ptr<journal_app_t> app(new journal_app_t(down));
  app->postconstruct();
  return app;
}

boost::shared_ptr<plain_app_t> plain_app_t::create(const boost::shared_ptr<net2::proto::text_protocol_layer>& down) {
  const boost::shared_ptr<plain_app_t> app(new plain_app_t(down));
  app->postconstruct();
  return app;
}

}  // namespace proto_test_n
