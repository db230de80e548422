#pragma once

// "HQ connector": keeps the station connected to the central server in enterprise mode. It reads the connection
// settings ("EnterpriseMode/ServerHost", "ServerPort", "PublicKeyFile", "ComputerName", "CryptTraffic",
// "CompressTraffic"), keeps the station's login (cache item "pwd") or lets the session register it as a newbie
// (with the stable id of "newbie-id"), connects, retries after a delay that depends on the cause, tracks the
// account's expiry ("expiration") and notices a new server by the digest of its key file ("servers"). What the
// server sends reaches the other subsystems through the signals below.
//
// Threads: its handlers run on the agent's io_service threads where the client and its session raise their signals;
// its timers complete on those threads too. Name lookups, which may wait long on a name server (configure's check of
// the server's host name, each attempt's resolution of the server's address), run on short-lived threads of their
// own that may outlive the connector (agent/name_lookups.h) and touch nothing of it once it is gone; a lookup whose
// thread cannot be made counts as one that failed. configure runs while no handler of it
// runs (at start, or at a reload with the workers parked). status and stop_reconnecting may be called from any
// thread. mutex_ of the implementation guards the options and address of the next attempt and both timers; no
// signal is raised and no client call is made under it.
//
// What a remote peer can make the agent write. The central server may be hostile, impersonated (discovery answers
// come from anyone on the network, and CryptTraffic is optional) or broken in a loop, and may repeat anything without
// pause; the statistics server, discovery answers and the name server reach the log too. So every row holds whatever
// the peer repeats: a line it can repeat at will is limited for its kind alone (ipc/qu_peer_log_limit.h: ten, then
// one a minute, after a line that counts those left out and names the peer), and a line quotes at most
// ipc::kMaxPrintable bytes of the peer's text with its control bytes escaped (ipc::Printable). What the agent does
// with the command (a violation, a disconnect, nothing) and its answers do not depend on the line being written.
// Levels are the agent log's (ERROR 1, WARN 2, INFO 4; the default level writes up to INFO, DEBUG and below only when
// configured, unlimited there). Each row: what the peer sends -> the line and its level -> its bound -> the test
// (tests/integration/remote_peer_log_test.py unless another is named).
//   a command with a wrong number of arguments (RATEGROUP, MESSAGE, FORCEUPDATE, EXPIRATION, BREAKSCAN, UNINSTALL,
//     CONFIGCHANGED, INTERRUPTSCAN, ESCAN, REBOOTSYSTEM, the quarantine commands, ...) -> ERROR "[A2SClient] Wrong
//     params number in command <name>" (RATEGROUP and MESSAGE name the counts) -> limited, each command its own kind
//     -> commands_repeated_without_pause_write_a_burst_of_each_kind_and_the_agent_answers_on
//   an OFFLINE carrying an OFFLINE -> ERROR "[A2SClient] Nested OFFLINE command refused" -> limited
//   INTERRUPTSCAN with no scan running -> WARN "[Escan mgr] Scanner is not active." -> limited -> the same test;
//     with a scan running -> INFO "[Escan mgr] Will interrupt scanning." -> limited
//   UNIXESCAN while a scan runs, or when the scanner cannot start -> ERROR "[Escan mgr] Failed to start scan: <why>"
//     (the agent's own reason) -> limited -> scan_requests_while_a_scan_runs_write_a_burst_and_the_scan_runs_on;
//     UNIXESCAN after UNIXESCAN, each scanner ending at once -> INFO "[Escan mgr] Starting Unix Enterprise Scanner."
//     and "[Escan mgr] Scanner finished: <status>" -> limited for the server's scans (a scheduled scan's are the
//     agent's own and written whole); the scanner's output lines are DEBUG
//   CONFIGCHANGED answered by a CONFIG of an odd number of strings -> ERROR "[Connector] Invalid number of strings
//     int config." -> limited -> commands_repeated_without_pause_write_a_burst_of_each_kind_and_the_agent_answers_on;
//     a configuration the agent cannot apply -> ERROR "[Connector] Failed to apply new config: <error>" -> limited,
//     the error quoted cut and escaped
//   a change notice (CONFIGCHANGED of ever new applications, ...) while 256 requests on notices wait behind the reply
//     in flight -> ERROR "[A2SClient] 256 requests on the server's notices wait for its reply already; <request> is
//     not asked for" -> limited -> commands_repeated_without_pause_hold_no_memory_and_a_stop_under_them_is_quick
//   an unknown command, a malformed one, a VIOLATION of its own, a body or header beyond the protocol's bounds,
//     anything the session refuses -> ERROR "[Layer/A2SSession] <name>: Will disconnect due to violation <reason>"
//     and "[Connector] Violation: <reason>", the reason quoting the server's text (a command's name, a number) cut
//     and escaped -> limited (the session's line within a budget the session keeps, which lives as long as the
//     client); the session ends and the agent reconnects a second later, and at the default level these two lines
//     are all a connection that ends so writes ->
//     an_unknown_command_of_a_long_name_on_every_connection_is_quoted_cut_and_escaped
//   a refused login or registration, a handshake that fails -> ERROR "[Connector]: Connect error: <reason>." with
//     the server's reason cut and escaped -> one an attempt, and a failed attempt is retried after 30 s (a refusal
//     after an hour) -> tests/integration/connector_test.py
//   a connection the server ends after the login -> INFO "[Layer/A2SSession] <name>: There is an error in previous
//     connection, try next server if it is" when it ended in an error -> one a connection, a second apart at least
//   a server that reads nothing of what the agent sends -> ERROR "[Layer/Transformation] <name>: <n> bytes wait to
//     be sent, more than <limit>: the peer reads nothing, disconnect" or WARN "[Layer/Transport] <name>: Nothing read
//     for <time> while the peer reads nothing of ours, disconnect" -> one a connection
//   an update announcement of a revision older than the one held, or naming a file that cannot be one ->
//     ERROR "[Updater] Obsolete revision of <product>: ..." and "[Updater] Invalid file in update announcement:
//     <error>", the announced name cut and escaped -> limited
//   an update announcement of a product the agent does not know, a new name each time -> ERROR "[Updater] Update for
//     unknown product: <name>", the name cut and escaped -> limited ->
//     update_announcements_of_ever_new_unknown_products_write_a_burst_escaped
//   a schedule (the answer to the GETMYSCHEDULE that each SCHEDULECHANGED asks for) that does not parse -> ERROR
//     "[Scheduler] Schedule parse failed: <error>"; each item of it that does not build -> ERROR "Skipping
//     unparsable item with id <id>: <error>"; each of an unknown time class -> ERROR "scheduling policy "<class>" is
//     not supported" -> each limited, what it quotes of the schedule cut and escaped (the scheduler's DEBUG lines
//     about the items quote them so too) -> schedules_of_items_that_do_not_build_write_a_burst,
//     schedules_of_unknown_time_classes_write_a_burst_escaped
//   a command whose sequence number does not read, or a field of it that a handler cannot read (a number, a time,
//     an escape, a rights list) -> the session's violation lines above, the reason quoted cut and escaped; the
//     connection ends where the stream is read, and nothing reaches the worker's "[Agent] Unhandled exception in
//     worker thread" -> limited -> a_sequence_number_of_control_bytes_is_a_violation_escaped_on_every_connection
//   credentials, expiry, rights, configurations and scan requests that are well formed, the connection's progress
//     and its close -> DEBUG lines only -> not written at the default level; where the cache cannot store what the
//     server sent (a full or failing disk) -> ERROR "[Connector] Failed to store ... in cache: <error>", one for each
//     credentials or EXPIRATION the server sends -> not limited: left, the fault is the station's disk
//   what the scheduler and the local backend make of a schedule's jobs when they run or of a message the server
//     sends (a job still running, a scheduled log message, an undeliverable message) -> not traced here: left to
//     their own inventories
//   a statistics server's answer other than 200 -> ERROR "[Agent] Unhandled exception in worker thread: Server
//     responded with code <n>: <reason>", the reason phrase cut and escaped as the HTTP client reads it
//     (net/http.h response_text) -> one a post, posts at least five minutes apart -> stat_post_test.py
//     a_long_reason_phrase_is_cut_and_escaped_in_its_line; tests/agent/http_stat_test.cpp
//     the_servers_reason_phrase_reaches_the_error_cut; the HTTP client's DEBUG lines of each header
//     line quote it cut and escaped too
//   discovery answers, junk datagrams from any port, and at a udx/ address any local user's datagrams (another
//     user's answer is ignored with its TRACE line) -> the explorer's and the discovery layer's lines are DEBUG and
//     TRACE -> not written at the default level -> tests/integration/discovery_junk_test.py
//   a name server that fails or stalls the server's lookup -> ERROR "Cannot resolve address <host:port>: <error>",
//     the resolver's own text -> one at each configuration -> tests/integration/slow_name_server_test.py
//   a unx/ server socket another local user bound first -> ERROR "[Layer/Transport] unx/<path>: Refused as the
//     central server: its socket is user <uid>'s, neither root's nor the agent's own" -> one an attempt, a failed
//     attempt retried after 30 s -> tests/integration/unix_server_test.py; tests/net2/transport_layer_test.cpp
//     a_unix_server_listening_as_another_user_is_refused_and_what_it_passed_let_go

// What the server's stream can make the agent hold, from its socket to the work its commands start. The server may
// send faster than the agent works, for as long as it likes; so every place below holds a bounded amount, and what
// does not fit stays unread in the kernel: the agent reads no more of the stream (TCP's window then holds the server
// back) and reads on once the work has drained. Nothing the server sent is dropped for it, except where a later
// command makes a waiting one pointless (said in its row). Each row: the place -> what waits there -> its bound
// before this inventory was kept -> its bound now -> the test (tests/integration/updater_test.py and
// remote_peer_log_test.py through the binary; tests/agent/updater_machine_test.cpp,
// tests/net2/proto/a2s/client_machine_test.cpp, tests/net2/transport_layer_test.cpp).
//   the socket's receive buffer -> bytes not yet read -> the kernel's window (tcp_rmem) -> the same: this is where a
//     server that sends faster than the agent works waits
//   the transport's read (net2/transport_layer.h) -> a block of 512 bytes, up to 16 taken in one completion, each
//     delivered up the column before the next is taken -> the same; before each further read it asks the columns
//     above whether it may read (may_read), and a no holds reading until they resume it
//   the incoming filters (net2/zlib_filter.h, net2/gost_filter.h) and the transformation layer -> the rest of a unit
//     not yet decoded, the output of one block -> the same
//   the text protocol parser (net2/proto/text_protocol_layer_cmd_parser.h) -> the command being read: its header
//     (at most 4 MiB) and a body kept in memory (at most 64 MiB; a body nobody reads is discarded as it comes) ->
//     the same
//   the command handlers -> none waits: each runs on the connection's strand as its command is parsed, and the next
//     block is read once they have returned; configurations, rights, schedules (the scheduler replaces the schedule
//     it holds), expiry, messages and scan requests (refused while a scan runs) are dealt with there -> the same
//   the updater's strand (agent/updater_machine.h) -> an event for each SNF_UPDATE with its parsed file list, and for
//     each FORCEUPDATE and WRONGBASES -> none: each was posted, and every announcement of a flood waited with its list
//     (SNF_UPDATE of 2,000 files without pause: ~10 MB a second, 641 MB within a minute) -> one notice a product
//     waits, a later one replacing it (notices that come during an update are dropped anyway); each event holds a
//     read ticket (net2/read_gate.h) until it is handled, and the connection reads no more while more than
//     read_gate::hold_mark (8) are out, reading on at read_gate::resume_mark (2). A single announcement was bounded
//     only by the body's 64 MiB, its parsed list about twelve times that (one of 1.23 million files: 1,265 MB
//     resident, and a stop under a flood of them 9.65 s); now at most max_announced_files (16,384) files in a body of
//     at most max_announcement_body (4.9 MiB) (net2/proto/a2s/client_update_handlers.h says why), and past either
//     the announcement is a violation, its body refused at the header before a byte is kept ->
//     AnnouncementSizeTest, AnnouncementFloodTest,
//     a_notice_waiting_for_the_strand_is_replaced_by_the_next_and_its_ticket_let_go,
//     work_that_waits_beyond_the_gate_pauses_reading_and_its_draining_reads_everything
//   the client's held-back commands (net2/proto/a2s/command_machine.h) -> the requests the server's notices ask for
//     (GETCONFIG after each CONFIGCHANGED, GETRIGHTS, GETINSTALL, GETMYSCHEDULE after theirs), released one a reply
//     -> none: one held for every notice (21 -> 50 MB within a minute of CONFIGCHANGED answered by odd CONFIGs; a
//     STOP held behind them waited its 5 s) -> a request made on a notice equal to one held back is not held again
//     (net2/proto/a2s/notice_requests.h), and at most kMaxHeldNoticeRequests (256) wait, whatever application ids
//     the server names for GETCONFIG; one more is not asked for, with a limited ERROR line. Reading is never paused
//     for these: their replies come on the same stream. STOP waits for none of them, nor for the reply in flight:
//     it goes ahead, and what was held waits for the next connection ->
//     a_request_on_a_notice_equal_to_one_held_back_is_held_once_and_counts_as_delivered,
//     requests_on_notices_held_back_are_bounded_and_the_agents_own_are_not,
//     stop_goes_ahead_of_the_awaited_reply_and_nothing_is_written_after_it,
//     commands_repeated_without_pause_hold_no_memory_and_a_stop_under_them_is_quick
//   the agent's answers waiting to be sent (net2/transformation_layer.h) -> PONGs, ACK_RANGEs, VIOLATION, the
//     requests above -> read_hold_mark (1 MiB) pending holds reading, backlog_limit (16 MiB) drops the link -> the
//     same -> tests/integration/server_flood_test.py
//   the files an announcement brings and the reports the agent queues for the server -> the download directory and
//     the message queue: not bounded here, and not by the server's stream (docs/security.md: "What the server may
//     do"; the queue's own bounds are in the list below)
// While reading waits for the agent's own work the idle limits do not run against the server: the transport counts
// the idle time again from the resume, and the work that holds it back (an updater event: a registry save and a
// report) takes milliseconds, far below the 20 s keep-alive and the 120 s idle limit of a ready session. Work held
// longer than that (a registry save on a hung disk) ends the session as an idle one, with the transport's line of a
// peer that reads nothing; the tickets outlive it, so the next session reads no further than its first block until
// the work is let go.

// What a peer can make the agent keep: every container that grows with what someone outside names or sends (the
// central server, anyone on the network, a local user, a child program, a file another party writes), its bound,
// and what happens at the bound. The two lists above hold the log's rows and the server's stream up to the work its
// commands start; ipc/session/qu_pool_server.h holds the local socket's own (connections, serving threads, what a
// reader builds from one message: ipc/qu_limits.h); agent/life_cycle.h holds every wait on the reload's and the
// stop's way. This list holds the rest and names theirs. A row marked "open" has no bound yet, or its bound leaves a
// gap: it says what grows, or what is lost, and what holds it back today. Each row: the container -> who fills it,
// with what -> its bound -> at the bound -> the test where one drives it.
//   The central server
//   - the command being read, its header and a body kept in memory -> the list above: 4 MiB and 64 MiB, a violation
//     past either. glibc's mmap and trim thresholds are pinned at 128 KiB (agent/main.cpp), so that such buffers are
//     given back at their free: before, an unknown command of a 4 MiB name on every connection left 37-41 MB held
//     -> remote_peer_log_test.py what_floods_of_wrong_commands_and_long_names_leave_behind_is_given_back
//   - an update announcement's body and file list (net2/proto/a2s/client_update_handlers.h) -> max_announcement_body
//     (4.9 MiB) and max_announced_files (16,384), chosen so that an installed list always fits the registry's
//     cache item -> a violation; a body past its bound is refused at its header, before a byte is kept ->
//     updater_test.py AnnouncementSizeTest; tests/net2/proto/a2s/client_update_handlers_test.cpp
//   - the updater's waiting notices (agent/updater_machine.h waiting_snf_) -> one a product, two products -> a later
//     notice replaces the waiting one -> the list above
//   - the installed files of each product in the registry (the cache item "registry") -> an accepted announcement's
//     list -> 16,384 files a product, the item at most 16 MiB (agent/protected_file.h) -> an announcement past it is
//     refused as above, so a save does not fail for its size
//   - the update script's answer -> 1 MiB (agent/updater_script.h) -> a read error, the update fails
//   - the client's held-back commands (net2/proto/a2s/command_machine.h held_) -> the requests made on the server's
//     notices (CONFIGCHANGED, RIGHTSCHANGED, INSTALLCHANGED, SCHEDULECHANGED, PGROUPCHANGED) -> one for each equal
//     request, at most kMaxHeldNoticeRequests (256) -> not asked for, a limited ERROR line -> the list above;
//     PGROUPCHANGED's four requests were plain ones, held once for every notice (8.5 MB within 3 s of a flood, 6.6 MB
//     held 12 s after) -> remote_peer_log_test.py commands_repeated_without_pause_hold_no_memory_and_a_stop_under_
//     them_is_quick. Every other command handed in while a reply is awaited or after STOP, kept across reconnects
//     (the agent's requests and re-reports of each connection, local users' CSTART and CEND, the message queue's
//     reports) -> a notice of a state told whole (CSTART and CEND of one process, INSTALLED, VIRUSBASES, BASESTATUS,
//     AGENTSTATUS, ANF_STATE) takes the place of the held one of that process or state, a request made at every
//     connection (GETCONFIG, GETRIGHTS, GETINSTALL, GETMYSCHEDULE) is held once, and all held commands together are
//     at most kMaxHeldCommands (1024) and kMaxHeldBytes (32 MiB of wire text) -> past a bound the command is not
//     sent, its completion says not delivered (a report, save or job report stays in the message queue for the next
//     connection, a CSTART is made again then; a refused CEND or state notice is lost: open, a CEND is never told
//     again, a state only by its next notice), with an ERROR "[A2SClient] 1024 commands or 32 MiB wait for the
//     server's reply already; NAME is not sent" limited within the central server's budget ->
//     tests/net2/proto/a2s/client_machine_test.cpp
//     a_notice_of_a_state_held_back_takes_the_place_of_the_earlier_one_of_that_state,
//     commands_held_back_are_bounded_in_count_and_in_bytes; local_users_test.py
//     test_reports_of_every_connection_are_held_once_while_the_server_withholds_its_reply
//   - configurations, rights, the install list, the schedule, capabilities -> each replaces the one held (a
//     configuration only for a declared application; the schedule whole, its jobs stored in items of at most 16 MiB)
//     -> the header's 4 MiB, the body's 64 MiB -> the list above
//   - scan requests -> one scanner at a time, its settings kept until written to it -> later requests refused with a
//     limited line -> the list above
//   - the files an announcement brings into the download directory and the bases directory -> not bounded by the
//     agent: the server is trusted with them (docs/security.md: "What the server may do")
//   - the message queue's reports and their cache items (agent/msg_queue.h) -> the local daemons' reports while the
//     server does not answer -> each item at most 16 MiB (max_protected_payload); each record's outside texts cut
//     when it is made, at a UTF-8 character (infection name and user max_record_name, 4 KiB; object name and
//     details max_record_object, 64 KiB); the pending statistics records made for an unprivileged user (the served
//     peer's SO_PEERCRED uid; TCP peers together as one user) at most a sixteenth of the item (1 MiB) for each user
//     and half of it (8 MiB) for all of them; root's, the agent's own user's, the agent's own reports and the ends
//     of runs not counted -> an enqueue past a share or the item throws record_not_stored_t and the daemon is told
//     "not stored", nothing queued, with a WARNING "[Msg queue] Report not stored: the pending reports of U hold N
//     bytes (limit L)" limited per user; a run's end or a job's report that cannot be written is held and written
//     again every 5 s -> local_users_test.py
//     test_a_users_flood_of_virus_reports_leaves_root_and_other_users_reports_stored;
//     tests/agent/msg_queue_records_test.cpp a_record_keeps_at_most_the_bound_of_each_text_a_daemon_names. Open: the
//     shares are fixed, so a person holding eight or more uids fills the unprivileged half (never root's)
//   - a report in flight at the stop -> stored and sent again at the next connection; the stop looks 0.2 s for an
//     answer on its way, never longer (agent/life_cycle.h) -> msg_queue_test.py WithheldAnswerAtStopTest
//   Anyone on the network (discovery; net2/discovery/explorer.cpp, net2/discovery_layer.cpp)
//   - an exploration's senders taken -> 64, at most 8 from one IP address, the endpoint asked always with its place ->
//     a further sender is not taken (TRACE line) and remembered as refused; nothing is pushed out
//   - the senders refused -> 256 -> the oldest forgotten, judged anew if it sends again
//   - a datagram -> 256 bytes, one buffer an exploration; the socket's queue is the kernel's -> the rest is lost
//   - the servers found by all explorations -> 256, each once -> a further one is not added (DEBUG3 line)
//   - the endpoints to try -> the configuration's, the 256 found and one asked an exploration -> cleared at each parse
//   - at a udx/ or unx/ address, another user's datagrams or listener -> not remembered, or refused as the central
//     server with one ERROR line an attempt; descriptors passed with them go to the closer
//     (ipc/qu_passed_descriptors.h)
//   A local user (besides the local socket's own list, ipc/session/qu_pool_server.h)
//   - each connection's record (agent/client_keeper.h) -> one a connection -> kMaxConnectionsPerUser, all unprivileged
//     users kMaxUnprivilegedConnections; root, the agent's own user and TCP peers (only where an inet: address is
//     configured) not counted -> the connection refused. Open: one person holding many uids spends the unprivileged
//     users' shared connections
//   - the user and command line a daemon claims ("i am", a monitor's start-app), kept with its run and copied into
//     each CSTART and its begin record (agent/client_keeper.cpp) -> up to kMaxStringLength (16 MiB) each as read ->
//     cut where they enter to max_claimed_user (256 bytes) and max_claimed_cmdline (4,096 bytes), never inside a
//     UTF-8 character -> kept cut, the run goes on, with a WARN "[Client keeper] The user (command line) claimed
//     for app N is cut from N to 256 (4096) bytes" limited per user -> tests/agent/client_keeper_test.cpp
//     a_claimed_user_and_command_line_are_kept_cut_to_their_bounds; enterprise_services_test.py
//     test_a_claimed_user_and_command_line_reach_the_server_cut_to_their_bounds
//   - a configuration a daemon stores (agent/data_holder.h) -> the parameter names and values it sends, merged into
//     a copy of its application's configuration -> 65,536 parameters (what a daemon can be handed) and a SAVECONFIG
//     header of 4 MiB (what the server link carries) -> the store answered as failed with an ERROR line naming the
//     application and the size; the merge is kept only once its save was taken, so a refused store or a failed save
//     leaves nothing behind -> enterprise_services_test.py
//     test_a_store_past_what_one_save_carries_is_refused_and_leaves_nothing_behind; tests/agent/data_holder_test.cpp
//     a_store_past_what_can_be_saved_or_whose_save_fails_leaves_nothing_behind
//   - the configuration each connection was handed last (agent/client_keeper.cpp sent_configs) -> one copy a
//     connection and declared pair -> each copy within the bounds of the row above -> open: distinct versions are
//     kept once for each connection that fetched them, as many as the connection caps allow (root's uncounted)
//   - the statistics counts of standalone mode (agent/http_stat.h) -> one count per infection name and peer user
//     (SO_PEERCRED) until a post succeeds, given back when it fails -> a name costs its length and 128 bytes: 256 KiB
//     of names an unprivileged user, 4 MiB all together -> a count is never dropped: a new name that does not fit is
//     counted without its name ("unlisted", in the post's total), and when the store is full the largest holder's
//     names fold into that count first, so a user flooding new names folds only its own; a post that carries
//     unlisted counts logs one INFO line -> local_users_test.py
//     test_a_flood_of_new_infection_names_keeps_the_agents_memory_near_idle
//   - one request's buffers (a report, a configuration) -> the reader's bounds (ipc/qu_limits.h) -> a request of
//     1 MiB or more has its serving thread trim the allocator after it (agent/request_handlers.cpp), so that what it
//     freed does not stay resident
//   - the accepts and closes reported while the server's sessions are paused (agent/server_session.h held_) -> one a
//     peer's connect or close -> the pause's length: emptied at the resume or the stop
//   - the configuration changes announced to the client keeper, which asks the monitor to reload the pids the
//     daemons named (agent/data_holder.cpp unannounced_) -> every change a store, a server CONFIG or a reread makes
//     -> one announcement waits at most; changes made while it waits join it, a set of the declared pairs changed ->
//     nothing refused: each due daemon is told once of everything changed since it was last told; a slow monitor
//     (Agent/MonitorResponseTime a reload) delays the notices, it does not pile them up ->
//     tests/agent/data_holder_test.cpp changes_made_before_the_announcement_runs_are_announced_once_together
//   - the log guard's budgets and the peer log limiter's keys (kern/log_guard.h, ipc/qu_peer_log_limit.h) -> one a
//     place in the source or a format's text (max_sites, 8,192, the rest sharing one), one a kind and user for 1,024
//     users (about 1.5 MB for all kinds), the users beyond sharing one, root's and the agent's user's one a kind
//     each; a schedule's jobs max_subjects (1,024) budgets, the rest sharing one -> a line past its budget is not
//     written, and counted in the line that precedes the budget's next -> tests/kern/log_guard_test.cpp
//   A child program (agent/process.h)
//   - a line of its output not yet ended -> max_line (4,096 bytes) and its end, one buffer a stream read -> the line
//     is handed on cut, the rest skipped to its end and reading goes on, with one INFO line a cut ->
//     tests/agent/process_test.cpp a_line_longer_than_4_kib_is_cut_and_reading_goes_on; escan_scheduler_test.py
//     test_a_line_without_end_is_cut_and_the_output_after_it_still_read
//   - the children whose output is read, and the descriptors a descendant keeps open -> those running, and ended
//     ones for 1 s after their end, again while more comes, 5 s at most -> the agent's ends closed whoever holds
//     the others (a later write there meets EPIPE and SIGPIPE), one INFO line a child -> escan_scheduler_test.py
//     test_programs_that_leave_a_background_child_leave_no_descriptor_and_their_children_end_at_the_stop
//   - the descriptors the children's socket pairs take -> a start leaves reserved_descriptors (64) free -> the start
//     refused as a failed one ("the last 64 descriptors are kept for the agent's own work") -> escan_scheduler_test.py
//     test_at_the_descriptor_limit_every_run_is_reported
//   - the process groups remembered after their leader ended -> max_remembered_groups (1,024), a group forgotten once
//     empty -> the oldest forgotten, what is left in it outlives the agent -> tests/agent/process_test.cpp
//     stop_ends_the_process_groups_of_running_and_ended_children
//   - the job reports whose write fails -> one a job run while writes fail, written again every 5 s, gone once
//     stored -> tests/agent/msg_queue_test.cpp
//     an_end_or_a_job_report_that_cannot_be_stored_is_held_and_stored_once_the_item_can_be_written
//   A file another party writes
//   - a virus base (kern/virus_base.h) -> read in slices of 1 MiB, a file over 4 GiB refused by its size before it
//     is read; a file the updater digests -> through a 64 KiB buffer, never held; a downloaded file of another size
//     than announced -> fetched again unread
//   - the bases found by the masks (agent/bases_mgr_check.cpp, agent/updater_registry.cpp) -> one entry a matching
//     file, a few hundred bytes -> open: as many as the bases directory holds, whose writers are root and the update
//     script with the server's files
//   - a cache item -> at most 16 MiB, checked before it is read (agent/protected_file.h) -> refused as damaged
//   - the agent's configuration, the metaconfiguration and the components' files -> the administrator's: read whole,
//     only the declared files (agent/file_reader.h)

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/app_config.h"
#include "agent/name_lookups.h"
#include "agent/subsystem.h"
#include "kern/rights.h"

namespace net2 {
namespace proto {
namespace a2s {
class client;
}  // namespace a2s
}  // namespace proto
}  // namespace net2

extern const char conn_name[];

class connector_t : public subsystem_base_t<&conn_name> {
 public:
  enum status_code {
    status_not_connected = 0,      // no attempt finished yet
    status_disconnected = 1,       // an authorised connection was lost
    status_connected = 2,          // connected and authorised
    status_newbie = 3,             // a newbie registration waits for the server's answer
    status_connect_error = 4,      // transport or negotiation failure, attempt time-out, unknown result
    status_no_public_key = 5,      // the server's key file could not be loaded
    status_auth_failed = 6,        // the server refused the login
    status_already_logged_in = 7,  // the server says this station is logged in already
    status_newbie_rejected = 9,    // the server rejected the newbie registration
    status_bad_signature = 10,     // the server's signature did not verify
    status_expired = 12,           // the account has expired
    status_blocked = 13,           // the server says the station is blocked
  };

  // The server protocol client, made with the connector and kept for its whole life: the message queue, the
  // backend and the updater send their commands through it.
  virtual boost::shared_ptr<net2::proto::a2s::client> client() const = 0;
  // Read without a lock from any thread; a reader may see the value before a change that is under way.
  virtual status_code status() const = 0;
  // No attempt is started from now on, the connect and expiry timers are cancelled and later results change the
  // status without raising anything. Does not disconnect. Called by the agent's stop before any subsystem stops.
  virtual void stop_reconnecting() = 0;
  // The senders hand one command each to the client, whatever the connection's state; none awaits a reply but
  // GETCONFIG, whose CONFIG comes back through on_config.
  // "INSTALLED" with the text as its parameter.
  virtual void send_installed(const std::string& text) = 0;
  // "GETCONFIG" for the application.
  virtual void request_config(uint32_t app_id) = 0;
  // "VIRUSBASES", "BASESTATUS" and "AGENTSTATUS" with the text as given.
  virtual void send_virus_bases(const std::string& text) = 0;
  virtual void send_base_status(const std::string& text) = 0;
  virtual void send_agent_status(const std::string& text) = 0;

  // Posted to the io_service at every status change (invoked at once by the expiry timer).
  boost::signals2::signal<void(status_code)> on_status;
  // The station's identity on the server is no longer valid (new server key, expired account, no login, newbie
  // registration, refusals): the holders of the server's data drop it. Invoked at once during configure and by the
  // expiry timer, so the drop is done before they go on; posted otherwise.
  boost::signals2::signal<void()> on_drop_server_data;
  // Posted once, the first time an attempt fails with status_connect_error: the holders of the server's data fall
  // back to the cache.
  boost::signals2::signal<void()> on_first_connect_failed;
  // Posted each time the session to the server has been established and authorised.
  boost::signals2::signal<void()> on_connected;
  // The following are invoked on the thread that handled the server's command.
  // A configuration, with the application's components it is for.
  boost::signals2::signal<void(const std::set<app_comp_id_t>&, const app_config_t&)> on_config;
  boost::signals2::signal<void(const rights_t&)> on_rights;
  // The schedule text as the server sent it.
  boost::signals2::signal<void(const std::string&)> on_schedule;
  // A scan request's settings text; forwarded also after stop_reconnecting.
  boost::signals2::signal<void(const std::string&)> on_unix_escan;
  // An interrupt request naming a process id; forwarded also after stop_reconnecting.
  boost::signals2::signal<void(unsigned)> on_interrupt_scan;
};

// The connector's waits, counted in "seconds" of this length: a reconnect 1 second after losing an authorised link,
// 30 after a failed attempt, 3600 after a refusal, and 30 for an attempt's time-out. The agent takes real seconds;
// tests shorten them. The account's expiry follows the wall clock and is not scaled.
// start_thread starts each name lookup's thread; tests pass one that fails, as under a process limit.
struct connector_options_t {
  std::chrono::steady_clock::duration second = std::chrono::seconds(1);
  thread_starter_t start_thread = start_detached_thread;
};

connector_t* create_connector(agent_t* agent);
connector_t* create_connector(agent_t* agent, const connector_options_t& options);
