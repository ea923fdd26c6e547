// The server's HTTPS and WSS port. Every Beast template the server uses is
// instantiated here and nowhere else.

#include "server/listener.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>

#include <array>
#include <deque>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/limits.hpp"
#include "server/log.hpp"
#include "server/memory_budget.hpp"
#include "server/tls_stream.hpp"

namespace quorvel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<TlsStream>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A read buffer grown beyond this by a large message is given back after it.
constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;
// Ended WebSocket connections after which their memory is given back: a
// trim costs a walk of the heap, so not for every one.
constexpr std::size_t kTrimAfterEndedConnections = 256;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The offered subprotocol values: every header of that name, split at commas.
std::vector<std::string> offered_subprotocols(const http::request<http::vector_body<std::uint8_t>>& request) {
  std::vector<std::string> values;
  const auto [first, last] = request.equal_range(http::field::sec_websocket_protocol);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view value = rest.substr(0, comma);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (!value.empty()) values.emplace_back(value);
      rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
    }
  }
  return values;
}

// One live signalling socket: a queue of frames written by its own writer
// task, so that the hub never waits on a slow reader. What it queues counts
// against the memory budget of its account and of the server until written.
class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(WsStream stream, std::string remote, std::shared_ptr<MemoryBudget> budget,
               MemoryBudget::Account account)
      : ws_(std::move(stream)),
        wake_(ws_.get_executor()),
        resume_(ws_.get_executor()),
        remote_(std::move(remote)),
        budget_(std::move(budget)),
        account_(account) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~WsConnection() override { budget_->release(account_, queued_bytes_); }
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  void send(Bytes frame) override {
    if (closing_) return;
    // The server's own frames: a reader that lets them pile up is not
    // reading (relayed frames wait on it in their own way).
    if (queued_bytes_ - queued_relayed_bytes_ + frame.size() > kMaxQueuedBytes) {
      log_event("device {} remote {}: closing: {} bytes wait for a reader that does not read", device_id_, remote_,
                queued_bytes_ + frame.size());
      abort();
      return;
    }
    push(std::move(frame), false);
  }

  void send_relayed(Bytes frame) override {
    if (closing_) return;
    push(std::move(frame), true);
  }

  // Over its own bound, or holding anything while its account or the
  // server is over theirs: relays towards it then wait for it to drain.
  bool backed_up() const override {
    return !closing_ &&
           (queued_bytes_ > kMaxQueuedRelayBytes || (queued_bytes_ > 0 && budget_->over(account_)));
  }

  void resume() override {
    resumed_ = true;
    resume_.cancel();
  }

  // Waits until the hub has handled the last frame (its writes committed),
  // or the connection ends.
  asio::awaitable<void> resumed() {
    auto self = shared_from_this();
    while (!resumed_ && !closing_) {
      resume_.expires_at(asio::steady_timer::time_point::max());
      co_await resume_.async_wait(tuple_awaitable);
    }
    resumed_ = false;
  }

  void close() override {
    if (closing_) return;
    closing_ = true;
    wake_.cancel();
    resume_.cancel();
    wake_waiters();
  }

  // Drops the connection at once, without a Close frame.
  void abort() {
    closing_ = true;
    aborted_ = true;
    queue_.clear();
    budget_->release(account_, std::exchange(queued_bytes_, 0));
    queued_relayed_bytes_ = 0;
    beast::get_lowest_layer(ws_).close();
    wake_.cancel();
    resume_.cancel();
    wake_waiters();
  }

  // Waits until the queue is back under its bound for relays, or the
  // connection ends; closes a reader that has taken no frame for the
  // stall limit meanwhile.
  asio::awaitable<void> drained() {
    auto self = shared_from_this();
    asio::steady_timer timer(ws_.get_executor());
    // However this frame ends, the timer is no longer woken.
    struct Unlisted {
      std::vector<asio::steady_timer*>& waiters;
      asio::steady_timer* timer;
      ~Unlisted() { std::erase(waiters, timer); }
    } unlisted{waiters_, &timer};
    while (backed_up()) {
      const auto deadline = last_progress_ + kStalledReaderTimeLimit;
      if (std::chrono::steady_clock::now() >= deadline) {
        log_event("device {} remote {}: closing: {} bytes wait for a reader that has read nothing for {} s",
                  device_id_, remote_, queued_bytes_, kStalledReaderTimeLimit.count());
        abort();
        break;
      }
      timer.expires_at(deadline);
      if (std::find(waiters_.begin(), waiters_.end(), &timer) == waiters_.end()) waiters_.push_back(&timer);
      co_await timer.async_wait(tuple_awaitable);
    }
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (true) {
      if (queue_.empty()) {
        if (closing_) break;
        co_await wake_.async_wait(tuple_awaitable);
        wake_.expires_at(asio::steady_timer::time_point::max());
        continue;
      }
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      ws_.binary(true);
      auto [error, written] = co_await ws_.async_write(asio::buffer(next.frame), tuple_awaitable);
      const std::size_t done = std::min(queued_bytes_, next.frame.size());
      queued_bytes_ -= done;
      budget_->release(account_, done);
      if (next.relayed) queued_relayed_bytes_ -= std::min(queued_relayed_bytes_, next.frame.size());
      if (error) {
        abort();
        co_return;
      }
      last_progress_ = std::chrono::steady_clock::now();
      wake_waiters();
    }
    if (!aborted_ && ws_.is_open()) {
      auto [error] = co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
      (void)error;
    }
    beast::get_lowest_layer(ws_).close();
  }

  WsStream& ws() { return ws_; }
  bool closing() const { return closing_; }
  void set_device(std::uint64_t id) { device_id_ = id; }

 private:
  WsStream ws_;
  asio::steady_timer wake_;
  // Woken when the hub has handled a frame that waited for the writer.
  asio::steady_timer resume_;
  bool resumed_ = false;
  std::string remote_;
  std::shared_ptr<MemoryBudget> budget_;
  MemoryBudget::Account account_;
  std::uint64_t device_id_ = 0;
  void push(Bytes frame, bool relayed) {
    // A reader's stall is timed from when it has something to read.
    if (queue_.empty()) last_progress_ = std::chrono::steady_clock::now();
    queued_bytes_ += frame.size();
    // Never refused: a frame the hub has taken is delivered; readers wait instead.
    budget_->charge(account_, frame.size());
    if (relayed) queued_relayed_bytes_ += frame.size();
    queue_.push_back(Queued{std::move(frame), relayed});
    wake_.cancel();
  }

  void wake_waiters() {
    for (asio::steady_timer* waiter : waiters_) waiter->cancel();
  }

  struct Queued {
    Bytes frame;
    bool relayed = false;
  };
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_relayed_bytes_ = 0;
  // When the reader last took a frame (or was given one to take).
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  // Senders waiting for this queue to drain.
  std::vector<asio::steady_timer*> waiters_;
  bool closing_ = false;
  bool aborted_ = false;
};

}  // namespace

// Keeps a socket in the listener's set of live ones while it is served, so
// that stop() can end it.
class LiveEntry {
 public:
  LiveEntry(std::set<beast::tcp_stream*>& live, beast::tcp_stream& tcp) : live_(live), tcp_(&tcp) {
    live_.insert(tcp_);
  }
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;
  ~LiveEntry() { release(); }
  // The socket has moved on (into a WebSocket stream, which registers itself).
  void release() {
    if (tcp_ != nullptr) live_.erase(tcp_);
    tcp_ = nullptr;
  }

 private:
  std::set<beast::tcp_stream*>& live_;
  beast::tcp_stream* tcp_;
};

// One accepted connection's place in the counts of its remote address, and
// among the connections that have not authenticated until its request is read.
struct Slot {
  std::string source;
  // Set once its stream is made, cleared once the request is read: what an
  // eviction closes.
  beast::tcp_stream* tcp = nullptr;
  bool pending = true;
  // Closed to make room for another address; its counts are already given back.
  bool evicted = false;
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(asio::io_context& io_context, asio::thread_pool& pool, Hub& h, SignIn& s, DatabaseWriter& w, CodeDelivery d,
       std::shared_ptr<asio::ssl::context> context)
      : io(io_context), hub(h), sign_in(s), writer(w), mails(io_context, pool, std::move(d)), tls(std::move(context)) {}

  asio::io_context& io;
  // Connections are accepted on a thread of their own: the reactor's state
  // for each socket (which Asio keeps in a pool for reuse, for good) is
  // allocated there, in that thread's own heap, packed together, instead of
  // between the memory of each connection in the event thread's heap, where
  // every one would keep a page that its connection's end could not give back.
  asio::io_context accept_io{1};
  asio::executor_work_guard<asio::io_context::executor_type> accept_work = asio::make_work_guard(accept_io);
  std::thread accept_thread;
  Hub& hub;
  // Used in the writer's jobs only.
  SignIn& sign_in;
  DatabaseWriter& writer;
  MailQueue mails;
  std::shared_ptr<asio::ssl::context> tls;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::size_t open_connections = 0;
  // Connections at most: the descriptor limit less the reserve.
  std::size_t capacity = kMaxConnections;
  std::size_t pending_connections = 0;
  struct Source {
    std::size_t connections = 0;
    // Its connections that have not authenticated, oldest first.
    std::deque<std::shared_ptr<Slot>> pending;
  };
  std::unordered_map<std::string, Source> sources;
  bool stopped = false;
  // Every socket being served, so that stop() can end them all.
  std::set<beast::tcp_stream*> live;
  // WebSocket connections ended since the memory was last given back.
  std::size_t ended_since_trim = 0;
  // What it was at the last tick.
  std::size_t ended_at_last_tick = 0;
  // What messages being read and frames queued to send hold, in all and per account.
  std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>(kMaxServerMemoryBytes, kMaxAccountMemoryBytes);

  std::size_t pending_capacity() const {
    return std::max<std::size_t>(1, std::min(kMaxUnauthenticatedConnections, capacity / 2));
  }
  // A place for a connection from `source`, or why there is none.
  std::expected<std::shared_ptr<Slot>, std::string> take_slot(const std::string& source);
  // Closes the oldest unauthenticated connection of the address that holds
  // the most of them, unless that is `source` itself; whether it did.
  bool make_room_for(const std::string& source);
  void authenticated(Slot& slot);
  void give_back(Slot& slot);

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
  // A socket just accepted: served, or refused by the limits on connections.
  void admit(tcp::socket socket);
  asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Slot> slot);
  asio::awaitable<void> answer_auth(TlsStream& stream, http::request<http::vector_body<std::uint8_t>> request,
                                    const std::string& remote, const std::string& remote_address);
  asio::awaitable<void> upgrade(TlsStream stream, http::request<http::vector_body<std::uint8_t>> request,
                                const std::string& remote);
  // The code of a mail that was not sent is forgotten (by the writer).
  void forget_code(const CodeMail& mail) {
    writer.submit([this, mail](Model&) { sign_in.mail_failed(mail); });
  }
  // Charges `bytes` to the account once they fit, waiting meanwhile; false
  // (nothing charged) when the connection or the server ends first.
  asio::awaitable<bool> wait_for_room(const WsConnection& connection, MemoryBudget::Account account,
                                      std::size_t bytes);
};

namespace {

template <class Stream>
asio::awaitable<void> reply(Stream& stream, unsigned status, unsigned version, Bytes body = {},
                            const char* content_type = "application/octet-stream") {
  http::response<http::vector_body<std::uint8_t>> response{static_cast<http::status>(status), version};
  response.set(http::field::server, "quorvel-server");
  if (!body.empty()) response.set(http::field::content_type, content_type);
  response.keep_alive(false);
  response.body() = std::move(body);
  response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kHttpWriteTimeLimit);
  auto [error, written] = co_await http::async_write(stream, response, tuple_awaitable);
  (void)error;
  (void)written;
}

// Whether the client has closed its side (or the socket is gone): nobody
// would read the answer. Asked without waiting.
bool client_hung_up(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// What waits for one queued mail: its outcome, and a timer cancelled when it comes.
struct MailWait {
  explicit MailWait(asio::io_context& io) : timer(io) { timer.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer timer;
  std::optional<MailQueue::Outcome> outcome;
};

asio::awaitable<void> shut_down(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(kHttpWriteTimeLimit);
  auto [error] = co_await stream.async_shutdown(tuple_awaitable);
  (void)error;
  beast::get_lowest_layer(stream).close();
}

}  // namespace

// Runs on the accept thread; everything past the accept is the event thread's.
asio::awaitable<void> Listener::Impl::accept_loop(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  while (acceptor.is_open()) {
    // The socket belongs to the event thread's context from the start.
    auto [error, socket] = co_await acceptor.async_accept(io, tuple_awaitable);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (error) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::post(io, [message = error.message()] { log_event("accepting a connection failed: {}", message); });
      asio::steady_timer pause(accept_io, std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    asio::post(io, [this, self, socket = std::move(socket)]() mutable { admit(std::move(socket)); });
  }
}

void Listener::Impl::admit(tcp::socket socket) {
  boost::system::error_code ignored;
  if (stopped) {
    socket.close(ignored);
    return;
  }
  const auto peer = socket.remote_endpoint(ignored);
  auto slot = take_slot(peer.address().to_string());
  if (!slot) {
    log_event("remote {}: refused: {}", endpoint_text(peer), slot.error());
    socket.close(ignored);
    return;
  }
  asio::co_spawn(io, serve(std::move(socket), std::move(*slot)), asio::detached);
}

std::expected<std::shared_ptr<Slot>, std::string> Listener::Impl::take_slot(const std::string& source) {
  Source& from = sources[source];
  if (from.connections >= kMaxConnectionsPerSource) {
    return std::unexpected(fmt::format("{} connections from this address are open", from.connections));
  }
  if (pending_connections >= pending_capacity() || open_connections >= capacity) {
    if (!make_room_for(source)) {
      if (from.connections == 0) sources.erase(source);
      return std::unexpected(fmt::format("{} connections are open, {} of them not signed in", open_connections,
                                         pending_connections));
    }
  }
  auto slot = std::make_shared<Slot>();
  slot->source = source;
  ++from.connections;
  from.pending.push_back(slot);
  ++pending_connections;
  ++open_connections;
  return slot;
}

bool Listener::Impl::make_room_for(const std::string& source) {
  auto most = sources.end();
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    if (most == sources.end() || it->second.pending.size() > most->second.pending.size()) most = it;
  }
  if (most == sources.end() || most->second.pending.empty()) return false;
  const auto own = sources.find(source);
  const std::size_t own_pending = own == sources.end() ? 0 : own->second.pending.size();
  if (most->first == source || most->second.pending.size() <= own_pending) return false;
  const std::shared_ptr<Slot> oldest = most->second.pending.front();
  log_event("remote {}: closing a connection that has not signed in, to make room for another address",
            most->first);
  give_back(*oldest);
  oldest->evicted = true;
  if (oldest->tcp != nullptr) oldest->tcp->close();
  return true;
}

void Listener::Impl::authenticated(Slot& slot) {
  if (slot.evicted || !slot.pending) return;
  slot.pending = false;
  slot.tcp = nullptr;
  --pending_connections;
  auto& pending = sources[slot.source].pending;
  std::erase_if(pending, [&](const std::shared_ptr<Slot>& entry) { return entry.get() == &slot; });
}

void Listener::Impl::give_back(Slot& slot) {
  if (slot.evicted) return;
  authenticated(slot);
  --open_connections;
  const auto found = sources.find(slot.source);
  if (found != sources.end() && --found->second.connections == 0) sources.erase(found);
}

asio::awaitable<void> Listener::Impl::serve(tcp::socket socket, std::shared_ptr<Slot> slot) {
  auto self = shared_from_this();
  struct GiveBack {
    Impl& impl;
    Slot& slot;
    ~GiveBack() { impl.give_back(slot); }
  } give_back_at_end{*this, *slot};
  if (slot->evicted) co_return;

  boost::system::error_code endpoint_error;
  const tcp::endpoint peer = socket.remote_endpoint(endpoint_error);
  const std::string remote = endpoint_text(peer);
  const std::string remote_address = peer.address().to_string();
  socket.set_option(tcp::no_delay(true), endpoint_error);
  const std::shared_ptr<asio::ssl::context> context = tls;
  TlsStream stream(beast::tcp_stream(std::move(socket)), *context);
  slot->tcp = &beast::get_lowest_layer(stream);

  LiveEntry entry(live, beast::get_lowest_layer(stream));

  beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTimeLimit);
  auto [handshake_error] = co_await stream.async_handshake(tuple_awaitable);
  if (handshake_error) {
    log_event("remote {}: TLS handshake failed: {}", remote, handshake_error.message());
    co_return;
  }

  beast::get_lowest_layer(stream).expires_after(kHttpRequestTimeLimit);
  beast::flat_buffer buffer;
  http::request_parser<http::vector_body<std::uint8_t>> parser;
  parser.header_limit(kMaxHttpHeaderBytes);
  parser.body_limit(kMaxAuthBodyBytes);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  if (read_error == http::error::body_limit) {
    log_event("remote {}: request refused: its body is over {} bytes", remote, kMaxAuthBodyBytes);
    co_await reply(stream, 413, 11);
    // On the heap: a coroutine's locals live in its frame for as long as
    // the connection does.
    std::vector<char> scratch(16 * 1024);
    beast::get_lowest_layer(stream).expires_after(kHttpWriteTimeLimit);
    for (std::size_t drained = 0; drained < kMaxRefusedBodyDrainBytes;) {
      auto [error, size] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
      if (error) break;
      drained += size;
    }
    co_await shut_down(stream);
    co_return;
  }
  if (read_error) {
    log_event("remote {}: no request read: {}", remote, read_error.message());
    co_return;
  }
  // The request is read: this connection no longer counts among those that
  // have not authenticated (a sign-in or an upgrade answers at once).
  authenticated(*slot);
  auto request = parser.release();
  std::string_view target = request.target();
  target = target.substr(0, std::min(target.find('?'), target.size()));

  if (target == "/auth" && request.method() == http::verb::post) {
    co_await answer_auth(stream, std::move(request), remote, remote_address);
    co_return;
  }
  if (target == "/websocket" && websocket::is_upgrade(request)) {
    entry.release();
    // This frame lives as long as the WebSocket: it keeps no request buffer.
    buffer.clear();
    buffer.shrink_to_fit();
    co_await upgrade(std::move(stream), std::move(request), remote);
    co_return;
  }
  log_event("remote {}: {} {}: not found", remote, std::string(request.method_string()), std::string(target));
  co_await reply(stream, 404, request.version());
  co_await shut_down(stream);
}

asio::awaitable<void> Listener::Impl::answer_auth(TlsStream& stream,
                                                  http::request<http::vector_body<std::uint8_t>> request,
                                                  const std::string& remote, const std::string& remote_address) {
  // The answer is worked out by the writer, whose commit makes what it
  // changed durable before anything of it leaves: a token, a wrong code
  // counted, a code to mail.
  struct Answered {
    explicit Answered(asio::io_context& io) : timer(io) { timer.expires_at(asio::steady_timer::time_point::max()); }
    asio::steady_timer timer;
    AuthAnswer answer;
    bool done = false;
  };
  auto answered = std::make_shared<Answered>(io);
  writer.submit(
      [this, answered, body = std::move(request.body()), remote_address](Model&) {
        answered->answer = sign_in.answer(body, remote_address);
      },
      [answered](bool committed) {
        if (!committed) answered->answer = AuthAnswer{500, {}, {}, std::nullopt};
        answered->done = true;
        answered->timer.cancel();
      });
  while (!answered->done) {
    auto [error] = co_await answered->timer.async_wait(tuple_awaitable);
    if (stopped) co_return;
    (void)error;
  }
  AuthAnswer answer = std::move(answered->answer);
  if (answer.mail) {
    const CodeMail mail = *answer.mail;
    const std::string address = to_string(mail.to);
    auto wait = std::make_shared<MailWait>(io);
    const int fd = beast::get_lowest_layer(stream).socket().native_handle();
    auto queued = mails.submit(
        mail, remote_address, [fd] { return client_hung_up(fd); },
        [wait](MailQueue::Outcome outcome) {
          wait->outcome = std::move(outcome);
          wait->timer.cancel();
        });
    if (!queued) {
      forget_code(mail);
      if (queued.error() == MailQueue::Refusal::Full) {
        log_event("remote {}: no code for {}: {} mails wait to be sent", remote, address, kMaxQueuedMails);
        answer = AuthAnswer{503, {}, "the server has too many mails to send: try again in a minute", std::nullopt};
      } else {
        log_event("remote {}: no code for {}: this remote address has {} mails waiting", remote, address,
                  kMaxQueuedMailsPerRemote);
        answer = AuthAnswer{429, {}, "too many codes wait to be mailed for this remote address", std::nullopt};
      }
    } else {
      while (!wait->outcome) co_await wait->timer.async_wait(tuple_awaitable);
      switch (wait->outcome->result) {
        case MailQueue::Result::Sent:
          break;
        case MailQueue::Result::ClientGone:
          log_event("remote {}: the code for {} was not sent: the client hung up", remote, address);
          forget_code(mail);
          co_return;
        case MailQueue::Result::Stopped:
          forget_code(mail);
          co_return;
        case MailQueue::Result::Failed:
          log_event("remote {}: the code for {} could not be sent: {}", remote, address, wait->outcome->error);
          forget_code(mail);
          answer = AuthAnswer{500, {}, {}, std::nullopt};
          break;
      }
    }
  }
  if (!answer.reason.empty()) {
    const std::string text = answer.reason + "\n";
    co_await reply(stream, answer.status, request.version(), Bytes(text.begin(), text.end()),
                   "text/plain; charset=us-ascii");
  } else {
    co_await reply(stream, answer.status, request.version(), std::move(answer.body));
  }
  co_await shut_down(stream);
}

asio::awaitable<void> Listener::Impl::upgrade(TlsStream stream, http::request<http::vector_body<std::uint8_t>> request,
                                              const std::string& remote) {
  std::vector<std::string> offered = offered_subprotocols(request);
  std::optional<Admission> admission = hub.admit(offered);
  if (!admission) {
    log_event("remote {}: upgrade refused: no offered subprotocol carries a valid token", remote);
    co_await reply(stream, 401, request.version());
    co_await shut_down(stream);
    co_return;
  }
  const std::uint64_t device_id = admission->device.id;

  const MemoryBudget::Account account = admission->account.id;
  auto connection = std::make_shared<WsConnection>(WsStream(std::move(stream)), remote, budget, account);
  connection->set_device(device_id);
  WsStream& ws = connection->ws();
  beast::get_lowest_layer(ws).expires_never();
  LiveEntry entry(live, beast::get_lowest_layer(ws));

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHttpRequestTimeLimit;  // the upgrade, and the closing handshake
  limits.idle_timeout = websocket::stream_base::none();  // the hub closes silent connections
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(kMaxMessageBytes);
  // Whole messages: one frame header and one write each, the payload never
  // cut into fragments or copied into a buffer of the stream's.
  ws.auto_fragment(false);
  const std::string chosen = admission->subprotocol;
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
    response.set(http::field::sec_websocket_protocol, chosen);
    response.set(http::field::server, "quorvel-server");
  }));
  auto [accept_error] = co_await ws.async_accept(request, tuple_awaitable);
  if (accept_error) {
    log_event("device {} remote {}: upgrade failed: {}", device_id, remote, accept_error.message());
    co_return;
  }

  // Neither the request nor the offered values are needed beyond here.
  request = {};
  std::vector<std::string>().swap(offered);
  auto attached = hub.attach(*admission, remote, connection);
  if (!attached) {
    log_event("device {} remote {}: refused: {}", device_id, remote, attached.error());
    auto [error] = co_await ws.async_close(websocket::close_code::try_again_later, tuple_awaitable);
    (void)error;
    co_return;
  }
  const SessionId session = *attached;
  log_event("device {} remote {}: connected", device_id, remote);
  asio::co_spawn(io, connection->write_loop(), asio::detached);

  const auto started = std::chrono::steady_clock::now();
  TokenBucket messages(kMessageBurst, per_second(kMessagesPerSecond), started);
  TokenBucket relays(kRelayBurst, per_second(kRelaysPerSecond), started);
  TokenBucket kibibytes(kReadKiBBurst, per_second(kReadKiBPerSecond), started);
  asio::steady_timer pause(io);
  beast::flat_buffer buffer;
  std::string reason = "closed by the device";
  // What the last frame held, paid for before the next read.
  FrameCost spent{1, 0, {}, {}};
  std::size_t spent_bytes = 0;
  // What the account's shared write budget asked of the last frame.
  std::chrono::nanoseconds account_wait{0};
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const auto wait = std::max({messages.take(now, spent.messages), relays.take(now, spent.relays),
                                kibibytes.take(now, (spent_bytes + 1023) / 1024), account_wait});
    account_wait = std::chrono::nanoseconds::zero();
    if (wait > std::chrono::nanoseconds::zero()) {
      // A flood is slowed down by reading its next frame later.
      pause.expires_after(wait);
      co_await pause.async_wait(tuple_awaitable);
    }
    buffer.clear();
    // The message's bytes in the budget, given back once it is handled.
    struct Held {
      MemoryBudget& budget;
      MemoryBudget::Account account;
      std::size_t bytes = 0;
      void give_back() { budget.release(account, std::exchange(bytes, 0)); }
      ~Held() { give_back(); }
    } held{*budget, account};
    boost::system::error_code error;
    // The first read takes up to kFirstReadBytes without asking the budget
    // (the stream hands a frame's first bytes over in small reads).
    do {
      std::tie(error, std::ignore) =
          co_await ws.async_read_some(buffer, kFirstReadBytes - buffer.size(), tuple_awaitable);
    } while (!error && !ws.is_message_done() && buffer.size() < kFirstReadBytes);
    if (!error && !ws.got_binary()) {
      reason = "closing: a text message";
      break;
    }
    if (!error && !ws.is_message_done()) {
      // A large message is read on once its room is held: the rest waits in
      // the kernel and at the sender meanwhile. A message of one frame holds
      // its own size (the frame's header says it), one of several the most a
      // message may be.
      const std::size_t hint = ws.read_size_hint(kMaxMessageBytes + 1);
      const std::size_t whole =
          hint <= kMaxMessageBytes ? std::min(kMaxMessageBytes, buffer.size() + hint) : kMaxMessageBytes;
      if (!co_await wait_for_room(*connection, account, whole)) {
        reason.clear();  // closed by the server, which has said why
        break;
      }
      held.bytes = whole;
      // Its room at once: the buffer never grows by copies.
      buffer.reserve(whole);
      while (!error && !ws.is_message_done()) {
        const std::size_t room = buffer.capacity() - buffer.size();
        std::tie(error, std::ignore) =
            co_await ws.async_read_some(buffer, room > 0 ? room : kFirstReadBytes, tuple_awaitable);
      }
    } else if (!error) {
      // Read whole within the first read: charged as it is, handled at once.
      held.bytes = buffer.size();
      budget->charge(account, held.bytes);
    }
    if (error == websocket::error::closed) {
      if (connection->closing()) reason.clear();
      break;
    }
    if (error == websocket::error::message_too_big) {
      reason = fmt::format("closing: a message over {} bytes", kMaxMessageBytes);
      break;
    }
    if (error) {
      // A close of the server's own (a sign-out, a replacement, silence, a
      // full queue) has already said why.
      reason = connection->closing() ? "" : error.message();
      break;
    }
    const auto data = buffer.cdata();
    const auto handled = hub.on_frame(session, ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!handled) {
      reason.clear();  // the hub has said why
      break;
    }
    spent = FrameCost{handled->messages, handled->relays, {}, {}};
    account_wait = handled->account_wait;
    if (spent.total() == 0) spent.messages = 1;  // an empty frame is a message too
    spent_bytes = data.size();
    // One large message must not leave its room held by an idle connection,
    // nor by one that waits below: the budget no longer counts it.
    if (buffer.capacity() > kKeptReadBufferBytes) {
      buffer.clear();
      buffer.shrink_to_fit();
    }
    // A frame whose changes are with the writer holds the next read until
    // they are committed and the rest of the frame is handled; its room in
    // the budget stands for the copy that the writer holds meanwhile.
    if (handled->busy) co_await connection->resumed();
    held.give_back();
    // A relay that left its target backed up holds this sender's next read
    // until the target has taken what waits for it.
    for (const auto& target : handled->backed_up) co_await std::static_pointer_cast<WsConnection>(target)->drained();
  }
  hub.detach(session);
  ++ended_since_trim;
  log_event("device {} remote {}: disconnected{}{}", device_id, remote, reason.empty() ? "" : ": ", reason);
  connection->close();
}

asio::awaitable<bool> Listener::Impl::wait_for_room(const WsConnection& connection, MemoryBudget::Account account,
                                                    std::size_t bytes) {
  struct Grant {
    explicit Grant(asio::io_context& io) : timer(io) {}
    bool granted = false;
    asio::steady_timer timer;
  };
  auto grant = std::make_shared<Grant>(io);
  const MemoryBudget::Ticket ticket = budget->reserve(account, bytes, [weak = std::weak_ptr<Grant>(grant)] {
    if (const auto held = weak.lock()) {
      held->granted = true;
      held->timer.cancel();
    }
  });
  if (ticket == 0) co_return true;
  // However this frame ends, a grant it did not take is given back.
  struct Pending {
    MemoryBudget& budget;
    MemoryBudget::Account account;
    std::size_t bytes;
    MemoryBudget::Ticket ticket;
    bool taken = false;
    ~Pending() {
      if (!taken && !budget.withdraw(ticket)) budget.release(account, bytes);
    }
  } pending{*budget, account, bytes, ticket};
  while (!grant->granted) {
    if (stopped || connection.closing()) co_return false;
    // Looked at again now and then: a close of the connection wakes nobody here.
    grant->timer.expires_after(std::chrono::seconds(1));
    co_await grant->timer.async_wait(tuple_awaitable);
  }
  pending.taken = true;
  co_return true;
}

Listener::Listener(asio::io_context& io, asio::thread_pool& blocking, Hub& hub, SignIn& sign_in, DatabaseWriter& writer,
                   CodeDelivery deliver, std::shared_ptr<asio::ssl::context> tls)
    : impl_(std::make_shared<Impl>(io, blocking, hub, sign_in, writer, std::move(deliver), std::move(tls))) {}

Listener::~Listener() { stop(); }

std::expected<std::string, std::string> Listener::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code error;
  tcp::resolver resolver(impl_->io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                  error);
  if (error) return std::unexpected(fmt::format("cannot resolve {}: {}", host, error.message()));
  std::string bound;
  for (const auto& entry : results) {
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->accept_io);
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(fmt::format("cannot listen on {}: {}", endpoint_text(endpoint), error.message()));
    if (bound.empty()) {
      const tcp::endpoint local = acceptor->local_endpoint(error);
      bound = endpoint_text(local);
    }
    impl_->acceptors.push_back(std::move(acceptor));
  }
  if (impl_->acceptors.empty()) return std::unexpected(fmt::format("{} has no address to listen on", host));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    impl_->capacity = std::min(kMaxConnections, soft > kReservedDescriptors ? soft - kReservedDescriptors : 1);
  }
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->accept_io, impl_->accept_loop(*acceptor), asio::detached);
  }
  if (!impl_->accept_thread.joinable()) impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_io.run(); });
  return bound;
}

void Listener::trim_memory() {
  if (!impl_) return;
  // Many have ended, or some have and none since the last tick: the last of
  // a wave of closes is given back too, once it has passed.
  const std::size_t ended = impl_->ended_since_trim;
  const bool settled = ended > 0 && ended == impl_->ended_at_last_tick;
  impl_->ended_at_last_tick = ended;
  if (ended < kTrimAfterEndedConnections && !settled) return;
  impl_->ended_since_trim = 0;
  impl_->ended_at_last_tick = 0;
  // The allocator keeps freed memory for reuse; after many connections have
  // gone that would be the high-water mark of the busiest moment, for good.
  ::malloc_trim(0);
}

void Listener::set_tls(std::shared_ptr<asio::ssl::context> tls) { impl_->tls = std::move(tls); }

void Listener::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  const MailQueue::Dropped dropped = impl_->mails.stop();
  log_event("stopping: {} queued mails dropped, {} mail commands stopped", dropped.waiting, dropped.sending);
  // The acceptors are the accept thread's: closed there, and the thread ends
  // once its loops have.
  asio::post(impl_->accept_io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    for (auto& acceptor : impl->acceptors) acceptor->close(ignored);
  });
  impl_->accept_work.reset();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  for (beast::tcp_stream* tcp : std::vector<beast::tcp_stream*>(impl_->live.begin(), impl_->live.end())) tcp->close();
}

}  // namespace quorvel::server
