/*
 * Decides whether a handshake event may happen where the connection stands, and moves the state if
 * so. A constant table built at compile time holds the moves inside a connection, while connecting
 * and disconnecting are decided in take before the table is consulted. process_event calls take
 * first and turns a false result into the exception that refuse raises.
 */
#include "net2/proto/a2s/detail/session_layer_msm_int.h"

#include <array>

#include "kern/callstack.h"
#include "net2/proto/text_protocol_error.h"

namespace net2 {
namespace proto {
namespace a2s {

namespace {

typedef session_layer::machine_fe_t fe_t;
typedef fe_t::st_connected_ sub_t;

constexpr int none = -1;

// The handshake's rows: targets by [sub-state][event]; none where the event has no transition. A row whose target
// is its source confirms the event without moving.
typedef std::array<std::array<int, fe_t::event_count>, sub_t::state_count> sub_table_t;

constexpr sub_table_t make_sub_table() {
  sub_table_t table{};
  // Zero initialisation alone would not do: 0 is st_wait_protocol, so every unlisted pair would
  // send the handshake back to its start.
  for (auto& row : table) {
    for (int& target : row) target = none;
  }
  const struct {
    int source;
    int event;
    int target;
  } rows[] = {
      {sub_t::st_wait_protocol::number, fe_t::ev_protocol::id, sub_t::st_wait_signature::number},
      {sub_t::st_wait_signature::number, fe_t::ev_signature_arrived::id, sub_t::st_wait_signature::number},
      {sub_t::st_wait_signature::number, fe_t::ev_signature::id, sub_t::st_wait_challenge::number},
      {sub_t::st_wait_signature::number, fe_t::ev_goto_newbie::id, sub_t::st_wait_gotit::number},
      {sub_t::st_wait_gotit::number, fe_t::ev_gotit_arrived::id, sub_t::st_wait_gotit::number},
      {sub_t::st_wait_gotit::number, fe_t::ev_gotit::id, sub_t::st_wait_challenge::number},
      {sub_t::st_wait_gotit::number, fe_t::ev_approving::id, sub_t::st_wait_approval::number},
      {sub_t::st_wait_approval::number, fe_t::ev_gotit_arrived::id, sub_t::st_wait_approval::number},
      {sub_t::st_wait_approval::number, fe_t::ev_gotit::id, sub_t::st_wait_challenge::number},
      {sub_t::st_wait_challenge::number, fe_t::ev_challenge::id, sub_t::st_wait_authorize::number},
      {sub_t::st_wait_authorize::number, fe_t::ev_authorize_arrived::id, sub_t::st_wait_authorize::number},
      {sub_t::st_wait_authorize::number, fe_t::ev_ready::id, sub_t::st_ready::number},
      {sub_t::st_wait_authorize::number, fe_t::ev_goto_newbie::id, sub_t::st_wait_gotit::number},
      {sub_t::st_ready::number, fe_t::ev_unknown_cmd::id, sub_t::st_ready::number},
  };
  // A second row for the same source and event would silently replace the first.
  for (const auto& row : rows) table[row.source][row.event] = row.target;
  return table;
}

constexpr sub_table_t sub_table = make_sub_table();

}  // namespace

bool session_layer::machine_fe_t::take(int event) {
  if (top_ == st_disconnected::number) {
    if (event != ev_connected::id) return false;
    // Set before top_: sub_ still holds the last connection's value, and a thread asking
    // is_flag_active between the two writes could otherwise see a new connection as ready.
    sub_ = sub_t::st_wait_protocol::number;
    top_ = st_connected_::number;
    return true;
  }
  // Accepted in every sub-state, but a second one in a row is refused above.
  if (event == ev_disconnected::id) {
    top_ = st_disconnected::number;
    return true;
  }
  if (event == ev_connected::id) return false;
  // In sub-state 1, event 5 gives 2 and moves on; event 2 gives none and changes nothing.
  const int target = sub_table[sub_][event];
  if (target == none) return false;
  sub_ = target;
  return true;
}

void session_layer::machine_fe_t::refuse(const char* event_name) const {
  KERN_CATCH_POINT();
  std::string text = "Unexpected transition. Event: ";
  text += event_name;
  text += " State: " + std::to_string(top_);
  // While disconnected, sub_ is left over from the previous connection, so it is not reported.
  if (top_ == st_connected_::number) text += " Substate: " + std::to_string(sub_);
  KERN_RAISE(text_protocol_error, "%s", text.c_str());
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
