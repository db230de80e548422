#pragma once

// The handshake machine of the session layer, a plain two-level table. The top level follows the byte stream
// (st_disconnected 0, st_connected_ 1); st_connected_ holds the handshake's sub-states 0 to 6. Transitions have no
// actions: the session and its handlers do the work around each event, and the machine only says whether the event
// is allowed where the handshake stands. A refused event raises text_protocol_error with the text
//   "Unexpected transition. Event: <type name> State: <top>[ Substate: <sub>]"
// where the type name is the event's run-time type name, and leaves the state as it was.
//
// Threads: events are processed on the thread that raises them (the connection's strand, or the thread that
// connects or disconnects); the state numbers are atomics because is_ready asks from any thread. The status code
// and text are written by the session and its handlers on the strand, and by async_connect under the options mutex.

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "net2/proto/a2s/session_layer.h"

namespace net2 {
namespace proto {
namespace a2s {

class session_layer::machine_fe_t {
 public:
  // Each event's id is its column in the tables.
  struct ev_connected { static constexpr int id = 0; };
  struct ev_disconnected { static constexpr int id = 1; };
  struct ev_protocol { static constexpr int id = 2; };
  struct ev_signature_arrived { static constexpr int id = 3; };
  struct ev_signature { static constexpr int id = 4; };
  struct ev_goto_newbie { static constexpr int id = 5; };
  struct ev_challenge { static constexpr int id = 6; };
  struct ev_authorize_arrived { static constexpr int id = 7; };
  struct ev_ready { static constexpr int id = 8; };
  struct ev_gotit_arrived { static constexpr int id = 9; };
  struct ev_gotit { static constexpr int id = 10; };
  struct ev_approving { static constexpr int id = 11; };
  struct ev_unknown_cmd { static constexpr int id = 12; };
  static constexpr int event_count = 13;

  struct fl_ready {};
  struct fl_waiting_for_approval {};

  struct st_disconnected { static constexpr int number = 0; };
  struct st_connected_ {
    static constexpr int number = 1;
    struct st_wait_protocol { static constexpr int number = 0; };
    struct st_wait_signature { static constexpr int number = 1; };
    struct st_wait_gotit { static constexpr int number = 2; };
    struct st_wait_approval { static constexpr int number = 3; };
    struct st_wait_challenge { static constexpr int number = 4; };
    struct st_wait_authorize { static constexpr int number = 5; };
    struct st_ready { static constexpr int number = 6; };
    static constexpr int state_count = 7;
  };

  explicit machine_fe_t(session_layer* owner) : owner_(owner) {}
  machine_fe_t(const machine_fe_t&) = delete;
  machine_fe_t& operator=(const machine_fe_t&) = delete;

  // Takes the event or raises the unexpected-transition text_protocol_error.
  template <class event_t>
  void process_event(const event_t& = event_t()) {
    if (!take(event_t::id)) refuse(typeid(event_t).name());
  }

  bool is_flag_active(fl_ready) const { return top_ == 1 && sub_ == st_connected_::st_ready::number; }
  bool is_flag_active(fl_waiting_for_approval) const {
    return top_ == 1 && sub_ == st_connected_::st_wait_approval::number;
  }

  int top_state() const { return top_; }
  int sub_state() const { return sub_; }
  session_layer* owner() const { return owner_; }

  // What a session reports before its first attempt, as async_connect sets it for every attempt.
  std::string status_text = "negotiation error";
  connection_errors status_code = conn_err_negotiation;

 private:
  bool take(int event);
  [[noreturn]] void refuse(const char* event_name) const;

  session_layer* const owner_;
  std::atomic<int> top_{0};
  std::atomic<int> sub_{0};
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2
