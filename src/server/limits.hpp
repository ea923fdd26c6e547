#pragma once
// Every bound on what a client can make the server spend, in one place, each
// with its reason. The server's README lists them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel::server {

using namespace std::chrono_literals;

// ---- sign-in ------------------------------------------------------------------

// A sign-in body is one small record (a device name, a fingerprint and an
// address); anything longer is not a sign-in.
inline constexpr std::size_t kMaxAuthBodyBytes = 16 * 1024;

// What is still read (and dropped) of a body over the bound after the 413
// answer: a client still sending its body would otherwise see its writes fail
// before it could read the answer.
inline constexpr std::size_t kMaxRefusedBodyDrainBytes = 1024 * 1024;

// Request line and headers of any HTTP request; the program sends a handful of
// short headers, and a bound keeps a slow or junk client from growing a buffer.
inline constexpr std::size_t kMaxHttpHeaderBytes = 8 * 1024;

// A code is typed by a person from a mail, so it has to stay short; six digits
// with five tries give a guesser one chance in 200,000 per code.
inline constexpr std::uint32_t kCodeDigits = 6;
inline constexpr std::uint32_t kCodeModulus = 1'000'000;
inline constexpr std::uint32_t kCodeTries = 5;

// Long enough to read a mail, short enough that a leaked code soon stops working.
inline constexpr std::chrono::seconds kCodeLifetime = 10min;

// One mail per address per minute: nobody can use the server to flood an inbox.
inline constexpr std::chrono::seconds kCodeInterval = 1min;

// The window of an address's budgets below. It starts at the address's first
// mail or wrong code and is kept in the database, so a restart does not end it.
inline constexpr std::chrono::seconds kAddressWindow = 1h;

// Wrong codes one address may have in its window, whatever the code, the
// remote address or a restart; then every code for it is refused, the right
// one too, until the window has passed. At this rate a guesser needs on
// average 1,000,000 / 10 = 100,000 hours (over 11 years) for one address:
// each guess has at most one chance in 999,996 (a code takes 5 tries), and
// 10 an hour are 87,600 a year. A person mistyping a code tries again a few
// times, not ten.
inline constexpr std::uint32_t kWrongCodesPerWindow = 10;

// Code mails to one address in its window: a person signs in a few devices at
// a time; a stranger cannot fill the inbox.
inline constexpr std::uint32_t kCodeMailsPerWindow = 5;

// Mail commands running at once: a slow mailer holds only these, never the
// event loop or requests that need no mail.
inline constexpr std::size_t kMailWorkers = 4;

// Code mails waiting or being sent, in all: beyond it a request is answered
// 503 at once rather than held for minutes (at most 30 s each, 4 at a time).
inline constexpr std::size_t kMaxQueuedMails = 64;

// Of those, the mails one remote address may have waiting or being sent;
// beyond it 429 at once. The next mail to go is one of the remote address
// with the fewest being sent, so one source cannot hold the others back.
inline constexpr std::size_t kMaxQueuedMailsPerRemote = 4;

// Sign-in requests (both steps) from one remote address: a burst of this many,
// refilled at this rate, so that a person signing in several devices is never
// stopped while one address cannot hammer the codes of many accounts.
inline constexpr std::uint32_t kSignInBurstPerRemote = 60;
inline constexpr std::chrono::seconds kSignInRefillPerRemote = 2s;  // one request back every 2 s

// Remote addresses whose sign-in buckets are remembered at once; beyond it the
// oldest are forgotten, so a spread of addresses cannot grow the table.
inline constexpr std::size_t kMaxTrackedRemotes = 10'000;

// A credential token: 32 random bytes, beyond any guessing.
inline constexpr std::size_t kTokenBytes = 32;

// A mail command that does not finish in this time is killed and the sign-in
// refused, so that a hung mailer cannot pile up waiting requests.
inline constexpr std::chrono::seconds kMailCommandTimeLimit = 30s;

// ---- connections ----------------------------------------------------------------

// Every TCP connection, signed in or not; each costs a socket, TLS state and
// buffers, so this bounds the memory of idle connections.
inline constexpr std::size_t kMaxConnections = 20'000;

// Descriptors kept back from connections: the database and its journal
// files, the listening and control sockets, a mail command's pipes, the
// certificate files read on a reload, the event loop's own. Connections
// take at most the soft limit of open files less these, so that accepting
// never fails for want of a descriptor and the server's own files always
// open.
inline constexpr std::size_t kReservedDescriptors = 64;

// Connections from one remote address, signed in or not: a household or an
// office behind one address has far fewer devices, and one address cannot
// hold the sockets that everyone else needs.
inline constexpr std::size_t kMaxConnectionsPerSource = 256;

// Connections that have not authenticated yet (their TLS handshake or HTTP
// request is not done), at most, and at most half of the room for
// connections, so that signed-in devices always keep the other half. Over
// it a newcomer takes the place of the oldest such connection of the
// address that holds the most of them (or is refused when that address is
// its own), so that holding sockets open from many addresses cannot keep a
// sign-in from another one out.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 5'000;

// Live WebSocket connections of one account: one per device, and no person has
// this many devices; it keeps one account from taking the whole server.
inline constexpr std::size_t kMaxConnectionsPerAccount = 200;

// Finishing the TLS handshake: a client that connects and sends nothing holds a
// socket only this long.
inline constexpr std::chrono::seconds kTlsHandshakeTimeLimit = 10s;

// Reading one HTTP request (the sign-in body or the upgrade request) and
// finishing the WebSocket upgrade.
inline constexpr std::chrono::seconds kHttpRequestTimeLimit = 10s;

// Writing an HTTP answer to a client that does not read it.
inline constexpr std::chrono::seconds kHttpWriteTimeLimit = 10s;

// ---- the signalling socket --------------------------------------------------------

// One WebSocket message. It carries a block upload or a relayed peer message;
// the program's largest blocks (its record lists) stay well below this, and
// it bounds what one frame makes the server hold.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The server's own bytes queued towards one connection that has not read them
// yet; over it the reader is too slow (or gone) and the connection is closed
// rather than letting it hold the server's memory. Room for one of the
// largest messages and a few small ones behind it.
inline constexpr std::size_t kMaxQueuedBytes = kMaxMessageBytes + 4 * 1024 * 1024;

// Bytes queued towards one connection over which a relay to it makes its
// sender wait (its next frame is read once the queue is back under it): a
// large relay slows its sender rather than dropping a reader that reads. One
// of the largest messages, so that relays of a few MiB still follow each
// other without a pause; each sender adds at most one message beyond it.
inline constexpr std::size_t kMaxQueuedRelayBytes = kMaxMessageBytes;

// What the server's connections may hold in memory in all: bytes read and
// not yet handled plus bytes queued to send. At it the server stops reading
// large messages (they wait in the kernel and at their senders) and relays
// wait for their readers, so that memory is bounded whatever the number of
// connections sending at once: 64 of the largest messages in flight, which a
// small rented machine of 2 GiB holds beside its idle connections.
inline constexpr std::size_t kMaxServerMemoryBytes = 1024ull * 1024 * 1024;

// The same for one account, all its devices together: 16 of the largest
// messages, more than a person's devices send at once, and a quarter of the
// server's, so that one account's devices cannot take the room of the others.
inline constexpr std::size_t kMaxAccountMemoryBytes = 256ull * 1024 * 1024;

// What the first read of a message takes without asking those bounds: a
// message that ends within it is handled at once (most are a few hundred
// bytes), a longer one waits for its room. Connections waiting for room hold
// only this much each.
inline constexpr std::size_t kFirstReadBytes = 64 * 1024;

// A reader that relays wait for and that takes no frame for this long is
// not reading: it is closed and its senders go on. The largest message
// written at about 2 MB/s fits in it.
inline constexpr std::chrono::seconds kStalledReaderTimeLimit = 10s;

// Messages read from one connection per second (a frame counts for the
// messages it holds, relays aside), as a burst and a steady rate. A WebRTC
// negotiation sends a few dozen at once; beyond the rate the server reads
// the connection's next frame later, so a flood only slows itself.
inline constexpr std::uint32_t kMessageBurst = 400;
inline constexpr std::uint32_t kMessagesPerSecond = 100;

// Relayed messages read from one connection per second, as a burst and a
// steady rate. A relay costs no database work, only a look-up and a write,
// and peer traffic goes this way until a data channel opens (or for good
// when none does), so its rate is that of a modest stream of 64 KiB
// messages; the bytes below bound the larger ones.
inline constexpr std::uint32_t kRelayBurst = 400;
inline constexpr std::uint32_t kRelaysPerSecond = 2'000;

// Bytes read from one connection per second, counted in KiB, as a burst and
// a steady rate: room for two of the largest messages at once, then about
// what one TLS connection moves on one core, so that a single connection
// cannot take more of the event thread's time than that, whatever its
// messages hold.
inline constexpr auto kReadKiBBurst = static_cast<std::uint32_t>(2 * kMaxMessageBytes / 1024);
inline constexpr std::uint32_t kReadKiBPerSecond = 128 * 1024;

// Database writes (block uploads and acknowledgements, grant changes) of all
// the connections of one account together, as a burst and a steady rate:
// twice what one connection may send, so that a device alone never meets
// it, while the many devices of one account cannot take the server's
// database and its disk from everyone else. Beyond it the account's
// connections are read later, as with their own rates.
inline constexpr std::uint32_t kAccountWriteBurst = 2 * kMessageBurst;
inline constexpr std::uint32_t kAccountWritesPerSecond = 2 * kMessagesPerSecond;

// Bytes of block uploads of one account, in KiB, as a burst and a steady
// rate: the program's blocks (its settings and record lists) are far
// smaller, and each upload is written to disk, so that one account cannot
// keep the disk busy for the others.
inline constexpr auto kAccountWriteKiBBurst = static_cast<std::uint32_t>(4 * kMaxMessageBytes / 1024);
inline constexpr std::uint32_t kAccountWriteKiBPerSecond = 16 * 1024;

// Answers of the relay rule one connection keeps for the accounts it relays
// to (until a grant changes): a device talks to a few peers, and this bounds
// one that sends to ever new ones.
inline constexpr std::size_t kMaxKeptRelayGrants = 64;

// Messages in one client frame: the program sends one, or its answers to one
// block order list, and this server asks for one block at a time; a frame
// of more is junk. Checked before the frame is decoded, so that a frame
// claiming millions of one-byte messages is never built.
inline constexpr std::size_t kMaxMessagesPerFrame = 100;

// The server's own Ping after this long without sending anything: the program
// closes a connection after 30 s without hearing from the server.
inline constexpr std::chrono::seconds kServerPingAfter = 15s;

// A connection that sends nothing for this long is gone: the program's
// heartbeat speaks at least every 30 s, and it answers the server's pings.
inline constexpr std::chrono::seconds kIdleTimeLimit = 75s;

// ---- what an account keeps ----------------------------------------------------------

// Access grants of one account: a grant names a person, and nobody shares with
// more people than this; it bounds every AccountInfo.
inline constexpr std::size_t kMaxGrantsPerAccount = 1'000;

// The longest address a grant or an account holds (server/address.hpp keeps
// to it); with the count above it bounds an AccountInfo.
inline constexpr std::size_t kMaxStoredAddressBytes = 254;

// Signed-in devices of one account (signed-out ones do not count): more than
// it may ever connect at once, and a bound on the Devices answer and on the
// rows one address can make.
inline constexpr std::size_t kMaxDevicesPerAccount = 500;

// Stored block content of one account, all blocks together: the program
// uploads its settings and record lists, which are far smaller; it keeps one
// account from filling the disk.
inline constexpr std::uint64_t kMaxStoredBytesPerAccount = 1024ull * 1024 * 1024;

// Stored block ids of one account.
inline constexpr std::size_t kMaxBlocksPerAccount = 100'000;

// ---- the admin control socket ---------------------------------------------------------

// One command line from an admin subcommand.
inline constexpr std::size_t kMaxControlLineBytes = 1024;

// How long an admin subcommand waits for the running server's answer.
inline constexpr std::chrono::seconds kControlTimeLimit = 5s;

}  // namespace quorvel::server
