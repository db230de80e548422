#pragma once

// The stand-in of a runtime subsystem whose own issue has not landed yet: it holds the subsystem's place in the
// agent's creation order and accepts every configuration. Each subsystem's issue replaces it with its own impl_t.

#include "agent/subsystem.h"

template <class interface_t>
class placeholder_t : public interface_t {
 public:
  void configure(const config_t&) override {}
};
