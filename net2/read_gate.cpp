#include "net2/read_gate.h"

namespace net2 {

boost::shared_ptr<read_gate> read_gate::create(boost::function<void()> resume) {
  return boost::shared_ptr<read_gate>(new read_gate(std::move(resume)));
}

// The ticket holds the gate, so a piece of work that outlives the connection still counts down where it began.
read_gate::ticket_t read_gate::take() {
  ++taken_;
  const boost::shared_ptr<read_gate> self = shared_from_this();
  return ticket_t(static_cast<void*>(nullptr), [self](void*) { self->release(); });
}

// held_ is set before the count is looked at again, and release counts down before it looks at held_: whichever of
// the two runs second sees the other's write, so a release that brings the count down is never missed by a gate that
// just closed.
bool read_gate::open() {
  if (taken_ <= hold_mark) return true;
  held_ = true;
  return taken_ <= hold_mark;
}

void read_gate::release() {
  if (--taken_ <= resume_mark && held_.exchange(false) && resume_) resume_();
}

}  // namespace net2
