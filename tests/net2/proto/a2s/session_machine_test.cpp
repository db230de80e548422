/*
 * Checks a session state machine against a hand-written table of allowed moves, by raising each of
 * thirteen events in the disconnected state and in each of seven connected sub-states. Events and
 * places are plain numbers that index shared constant tables, so the tests can loop over every
 * pair. Each test brings a machine to a place by replaying a list of events, raises something
 * more, then reads back the state, the flags or the refusal text.
 */
#include "net2/proto/a2s/detail/session_layer_msm_int.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net2/proto/text_protocol_error.h"

namespace {

typedef net2::proto::a2s::session_layer::machine_fe_t fe_t;

// One event: how to raise it on a machine, and the name the refusal text must print.
struct event_t {
  // Takes the machine as an argument, so one stored entry can be replayed on many machines.
  std::function<void(fe_t&)> raise;
  const char* printed;
};

// The event type is fixed at compile time and hidden behind the std::function, which lets events
// of different types share one vector. A new event object is built on each raise.
template <class ev_t>
event_t event(const char* printed) {
  return {[](fe_t& machine) { machine.process_event(ev_t()); }, printed};
}

const std::vector<event_t>& events() {
  static const std::vector<event_t> all = {
      event<fe_t::ev_connected>("N4net25proto3a2s13session_layer12machine_fe_t12ev_connectedE"),
      event<fe_t::ev_disconnected>("N4net25proto3a2s13session_layer12machine_fe_t15ev_disconnectedE"),
      event<fe_t::ev_protocol>("N4net25proto3a2s13session_layer12machine_fe_t11ev_protocolE"),
      event<fe_t::ev_signature_arrived>("N4net25proto3a2s13session_layer12machine_fe_t20ev_signature_arrivedE"),
      event<fe_t::ev_signature>("N4net25proto3a2s13session_layer12machine_fe_t12ev_signatureE"),
      event<fe_t::ev_goto_newbie>("N4net25proto3a2s13session_layer12machine_fe_t14ev_goto_newbieE"),
      event<fe_t::ev_challenge>("N4net25proto3a2s13session_layer12machine_fe_t12ev_challengeE"),
      event<fe_t::ev_authorize_arrived>("N4net25proto3a2s13session_layer12machine_fe_t20ev_authorize_arrivedE"),
      event<fe_t::ev_ready>("N4net25proto3a2s13session_layer12machine_fe_t8ev_readyE"),
      event<fe_t::ev_gotit_arrived>("N4net25proto3a2s13session_layer12machine_fe_t16ev_gotit_arrivedE"),
      event<fe_t::ev_gotit>("N4net25proto3a2s13session_layer12machine_fe_t8ev_gotitE"),
      event<fe_t::ev_approving>("N4net25proto3a2s13session_layer12machine_fe_t12ev_approvingE"),
      event<fe_t::ev_unknown_cmd>("N4net25proto3a2s13session_layer12machine_fe_t14ev_unknown_cmdE"),
  };
  return all;
}

// Each value is a position in the vector returned by events(), so both lists must keep the same
// order. disconnected_ev carries a suffix because disconnected names a place below.
enum : int { connected = 0, disconnected_ev = 1, protocol = 2, signature_arrived = 3, signature = 4,
             goto_newbie = 5, challenge = 6, authorize_arrived = 7, ready = 8, gotit_arrived = 9, gotit = 10,
             approving = 11, unknown_cmd = 12 };

// A place of the machine: top state, and the sub-state when connected (-1 when not).
typedef std::pair<int, int> place_t;
const place_t disconnected{0, -1};
place_t sub(int number) { return {1, number}; }

// The allowed moves, written out from the handshake's rules: (place, event) -> place.
struct move_t {
  place_t from;
  int event;
  place_t to;
};
// A pair without a row must be refused. Rows that end where they start still matter:
// signature_arrived in sub-state 1 is accepted without moving, whereas challenge there must throw.
const std::vector<move_t> moves = {
    {disconnected, connected, sub(0)},
    {sub(0), protocol, sub(1)},
    {sub(1), signature_arrived, sub(1)},
    {sub(1), signature, sub(4)},
    {sub(1), goto_newbie, sub(2)},
    {sub(2), gotit_arrived, sub(2)},
    {sub(2), gotit, sub(4)},
    {sub(2), approving, sub(3)},
    {sub(3), gotit_arrived, sub(3)},
    {sub(3), gotit, sub(4)},
    {sub(4), challenge, sub(5)},
    {sub(5), authorize_arrived, sub(5)},
    {sub(5), ready, sub(6)},
    {sub(5), goto_newbie, sub(2)},
    {sub(6), unknown_cmd, sub(6)},
};

// Events that bring a fresh machine to each sub-state.
const std::vector<std::vector<int>> paths = {
    {connected},
    {connected, protocol},
    {connected, protocol, signature_arrived, goto_newbie},
    {connected, protocol, signature_arrived, goto_newbie, gotit_arrived, approving},
    {connected, protocol, signature_arrived, signature},
    {connected, protocol, signature_arrived, signature, challenge},
    {connected, protocol, signature_arrived, signature, challenge, authorize_arrived, ready},
};

void bring(fe_t& machine, place_t place) {
  if (place == disconnected) return;
  // The sub-state number indexes paths. For sub-state 2 the events 0, 2, 3, 5 lead through
  // sub-states 0, 1, 1 and 2.
  for (int e : paths[static_cast<size_t>(place.second)]) events()[static_cast<size_t>(e)].raise(machine);
}

place_t where(const fe_t& machine) {
  // The sub-state is ignored when the top state is 0, because the machine keeps its last number
  // after a disconnect.
  return machine.top_state() == 0 ? disconnected : sub(machine.sub_state());
}

std::string refusal(int e, place_t place) {
  std::string text = std::string("Unexpected transition. Event: ") + events()[static_cast<size_t>(e)].printed +
                     " State: " + std::to_string(place.first);
  // A refusal while disconnected ends at "State: 0"; one in sub-state 2 ends with "State: 1
  // Substate: 2".
  if (place.first == 1) text += " Substate: " + std::to_string(place.second);
  return text;
}

TEST(session_machine, every_state_and_event_follows_the_handshake_table) {
  std::vector<place_t> places = {disconnected};
  for (int s = 0; s < 7; ++s) places.push_back(sub(s));
  for (const place_t& place : places) {
    for (int e = 0; e < static_cast<int>(events().size()); ++e) {
      SCOPED_TRACE("state " + std::to_string(place.first) + "/" + std::to_string(place.second) + " event " +
                   events()[static_cast<size_t>(e)].printed);
      // A new machine for each pair keeps one event's effect from reaching the next check.
      fe_t machine(nullptr);
      bring(machine, place);
      // Stops the test if the setup went astray, since later results would describe another state.
      ASSERT_EQ(where(machine), place);
      place_t expected = place;
      bool allowed = false;
      for (const move_t& move : moves) {
        if (move.from == place && move.event == e) {
          allowed = true;
          expected = move.to;
        }
      }
      // Disconnecting is allowed from every connected sub-state, so it is a rule here instead of
      // seven table rows. While already disconnected it must be refused.
      if (place.first == 1 && e == disconnected_ev) {
        allowed = true;
        expected = disconnected;
      }
      if (allowed) {
        EXPECT_NO_THROW(events()[static_cast<size_t>(e)].raise(machine));
      } else {
        try {
          events()[static_cast<size_t>(e)].raise(machine);
          ADD_FAILURE() << "no error";
        } catch (const net2::proto::text_protocol_error_shell_t& error) {
          EXPECT_EQ(error.what(), refusal(e, place));
        }
      }
      // Runs after refusals too, where expected is still place: a refused event must leave the
      // state unchanged.
      EXPECT_EQ(where(machine), expected);
    }
  }
}

TEST(session_machine, flags_are_active_only_in_their_states) {
  fe_t machine(nullptr);
  EXPECT_FALSE(machine.is_flag_active(fe_t::fl_ready()));
  EXPECT_FALSE(machine.is_flag_active(fe_t::fl_waiting_for_approval()));
  for (int s = 0; s < 7; ++s) {
    SCOPED_TRACE(s);
    fe_t at(nullptr);
    bring(at, sub(s));
    EXPECT_EQ(at.is_flag_active(fe_t::fl_ready()), s == 6);
    EXPECT_EQ(at.is_flag_active(fe_t::fl_waiting_for_approval()), s == 3);
    // The sub-state number outlives the disconnect, so this shows that the flags also depend on
    // being connected.
    at.process_event(fe_t::ev_disconnected());
    EXPECT_FALSE(at.is_flag_active(fe_t::fl_ready()));
    EXPECT_FALSE(at.is_flag_active(fe_t::fl_waiting_for_approval()));
  }
}

TEST(session_machine, a_new_connection_restarts_the_handshake_whatever_the_last_one_reached) {
  fe_t machine(nullptr);
  bring(machine, sub(6));
  machine.process_event(fe_t::ev_disconnected());
  // The old number remains readable here; the next connect must reset it to 0, not resume at 6.
  EXPECT_EQ(machine.sub_state(), 6);
  machine.process_event(fe_t::ev_connected());
  EXPECT_EQ(where(machine), sub(0));
}

}  // namespace
