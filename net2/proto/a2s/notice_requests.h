#pragma once

// The server data requests that answer the server's notice of a change (CONFIGCHANGED, RIGHTSCHANGED,
// INSTALLCHANGED, SCHEDULECHANGED). They are the requests of commands.h with a request key (async_cmd::request_key),
// so the command machine holds one of them back only once with an equal one: a server that repeats its notice
// without pause holds one request, not one a notice. The agent's own requests (at each login, the data holder's) are
// made by commands.h and held as they come.

#include "net2/proto/a2s/commands.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace commands {

cmd_ptr get_config_on_notice(unsigned int app_id);
cmd_ptr get_rights_on_notice();
cmd_ptr get_install_list_on_notice();
cmd_ptr get_schedule_on_notice();

}  // namespace commands
}  // namespace a2s
}  // namespace proto
}  // namespace net2
