#pragma once

// Descriptors a local peer passes over a unix stream socket (SCM_RIGHTS). The kernel queues them with the bytes and
// whichever thread drops the last reference to one runs its final close, which may wait: a TCP socket whose peer
// never reads waits out its SO_LINGER inside close(2), for an hour if the sender asked for that. A plain read drops
// them on the reading thread, and a close of the socket drops what its queue still holds on the closing thread. A
// byte sent out of band (MSG_OOB, Linux 5.15 and later) is a message of its own, with the descriptors sent with it:
// a read that comes to it on a socket that does not take such bytes in line (SO_OOBINLINE) passes over it and drops
// it, descriptors and all, on the reading thread; a read out of band returns the byte without them, and the next read
// drops them. (So on 6.18; on 6.1 as first released the passed-over message stays with the socket until its close
// or the next byte out of band drops it, and a peek returns the byte as one of the stream: a thread that reads or
// closes drops it all the same.)
//
// So no unix socket of the agent takes them. Where the kernel lets a socket refuse them (SO_PASSRIGHTS, Linux 6.16
// and later), every unix socket the agent makes refuses, before it is connected, listens or has a name: the peer's
// sendmsg fails with EPERM and nothing reaches the agent. Elsewhere (6.1 and 6.12 among them) every such socket
// takes a byte out of band in line before anything reads it, so that the byte is one of the stream and its message
// comes to the read that reaches it; the reads and the closes take the descriptors explicitly (ReceiveTaking,
// ReceiveFromTaking, CloseTaking: room for the most one message carries, close-on-exec) and hand them to the closer,
// whose threads let them go: a socket among them is closed abortively, a unix one once its own queue (a listener's:
// each pending connection's) is taken the same way, in line too, and only the closer's own threads ever wait in a
// close.
//
// What makes a closer thread wait: a close the kernel makes itself, of a file the closer never had in hand, or of
// one that a user's own file system holds (its flush waits on the user's daemon). The kernel closes a message's
// descriptors itself where the closer has no room for them: beyond the room one drain read of a closer thread
// reserves (63), or once the closer holds kMaxHeld; and where a sender that kept its own copy of a unix socket it
// passed turns that copy's SO_OOBINLINE off again between the closer's setsockopt and its read (the read then drops
// the byte's message; no read takes it otherwise). Any user can make such closes wait without a file system: a
// loopback TCP socket with SO_LINGER on, a full send buffer and a peer that never reads waits out its linger time,
// an hour or more if the user asks, inside the close; one passed unix socket whose queue carries more such sockets
// than the closer has room for holds a closer thread until their peers go (the user's exit resets them), and enough
// of them hold all kMaxClosers. Then what is passed later is queued up to kMaxHeld and beyond that refused: a
// connection that passes descriptors is closed as a broken peer, while connections that pass none, and every other
// thread of the agent, go on as ever. A held drain read keeps only its own small room, so the reads of the agent's
// connections always find a whole message's.
//
// The unix sockets of the agent:
//   the local servers' listeners and the connections they accept (QuUnixSocket, QuSocket): refuse, or take in line;
//   the connection to a subscriber's notice socket (agent/subscription.cpp): the same;
//   the connection to a central server at a unx/ address (net2/transport_layer.cpp), whose path any user may bind
//     when nothing is there (the default is in /tmp): the same, its reads and its close through the closer; and it
//     is taken only when the listener is root's or the agent's own user's (SO_PEERCRED), else closed at once;
//   the discovery explorer's datagram socket for a udx/ address (net2/discovery/explorer.cpp), autobound to an
//     abstract name any local user may send to: the same, its reads ReceiveFromTaking; and it takes an answer only
//     from root or the agent's own user (SO_PASSCRED), as an answer names the server the agent logs in at;
//   the children's socket pairs (agent/process.cpp): refuse; where the kernel cannot, neither, as only the child holds
//     the other end, a program the administrator or the central server named, run as the agent's own user;
//   the probe of the kernel's option (here): never connected, closed at once;
//   the C library's own: syslog's datagram socket, connected to root's logging daemon (none else may send to it),
//     and the name service's connections to root's daemons where the system has them (getpwnam_r and the like).

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <cstddef>

namespace quelt {
namespace ipc {

// Whether this kernel lets a unix socket refuse passed descriptors; probed once per process.
bool KernelRefusesPassedDescriptors();
// For tests: makes this process behave as on a kernel without the option (true), or as the probe found (false).
void PretendKernelLacksPassRights(bool lacks);

// Makes the unix socket refuse passed descriptors. False when the kernel cannot: the socket then takes a byte out of
// band in line, and its reads must take them (ReceiveTaking) and its close go through CloseTaking. Raises
// base::QuSystemError when setsockopt fails otherwise.
bool RefusePassedDescriptors(int descriptor);

// recv(2) of up to size bytes with room for the most descriptors one message carries, close-on-exec; every
// descriptor received goes to the closer. The result and errno as recvmsg(2) left them, but for two failures of its
// own: ENOBUFS when the closer has no room for more and descriptors come with the bytes asked for (nothing is read:
// the connection is to be closed as a broken peer; a read that brings none goes on as ever), and EMFILE when the
// descriptor table had no room for all that came (the kernel closed the rest on this thread; the bytes are lost).
// The flags hold MSG_DONTWAIT: the closer's room for a message is kept for the read's length, and a read that waited
// for its peer would keep it from every other.
ssize_t ReceiveTaking(int descriptor, void* data, std::size_t size, int flags);

// ReceiveTaking of one datagram of a unix datagram socket that passes credentials (SO_PASSCRED): its sender's
// address into sender (sender_length: in, the room there; out, the address's length) and the credentials the kernel
// gave it into credentials (uid (uid_t)-1 when none came). EMFILE: the datagram is lost, as ReceiveTaking's bytes.
ssize_t ReceiveFromTaking(int descriptor, void* data, std::size_t size, int flags, sockaddr* sender,
                          socklen_t& sender_length, struct ucred& credentials);

// Closes a unix socket of the agent whose queue may hold passed descriptors without waiting: shuts it down (its
// peer sees the end and can pass nothing more), takes what its queue holds for the closer, a byte out of band in
// line, and closes it on the spot. A listener, whose pending connections hold queues of their own, and a socket whose queue carries
// descriptors the closer has no room for, go to the closer itself, whose thread does the rest; admission is then
// dropped once the socket is closed, so that a server pool keeps counting the connection until then.
void CloseTaking(int descriptor, const boost::shared_ptr<void>& admission = boost::shared_ptr<void>());
// Closes a unix socket of the agent that RefusePassedDescriptors was asked for when it was made: at once where the
// kernel refuses them, else by CloseTaking.
void CloseUnixSocket(int descriptor);

// For tests: descriptors the closer holds now (passed ones queued or in hand, and sockets given to CloseTaking).
std::size_t CloserHeld();

}  // namespace ipc
}  // namespace quelt
