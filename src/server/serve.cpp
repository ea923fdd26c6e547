#include "server/serve.hpp"

#include <sys/resource.h>

#include <csignal>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "platform/linux/os_handles.hpp"
#include "server/certs.hpp"
#include "server/control.hpp"
#include "server/hub.hpp"
#include "server/limits.hpp"
#include "server/listener.hpp"
#include "server/log.hpp"
#include "server/mail.hpp"
#include "server/model.hpp"
#include "server/secrets.hpp"
#include "server/signin.hpp"
#include "server/state.hpp"
#include "server/database_writer.hpp"

namespace quorvel::server {

namespace asio = boost::asio;

namespace {

// How often the hub looks for silent connections.
constexpr std::chrono::seconds kTickPeriod{5};

// How often expired sign-in rows are removed.
constexpr std::chrono::seconds kSweepPeriod{60};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One admin command line, answered from the hub.
std::string answer_control(Hub& hub, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::vector<std::uint64_t> numbers;
  for (std::string word; words >> word;) {
    auto number = parse_number(word);
    if (!number) return "error: not a number: " + word + "\n";
    numbers.push_back(*number);
  }
  if (command == "ping" && numbers.empty()) return "ok\n";
  if (command == "status" && numbers.empty()) {
    std::string out;
    for (const auto& [device, status] : hub.statuses()) {
      out += fmt::format("{} {}\n", device, status == LiveStatus::Available ? "available" : "connected");
    }
    return out + "end\n";
  }
  if (command == "sign-out" && numbers.size() == 1) {
    return hub.sign_out(numbers[0]) ? "ok connected\n" : "ok offline\n";
  }
  if (command == "request-block" && numbers.size() == 3 && numbers[1] <= UINT32_MAX && numbers[2] <= 4) {
    if (!hub.request_block(numbers[0], static_cast<std::uint32_t>(numbers[1]), static_cast<BlockAction>(numbers[2]))) {
      return fmt::format("error: device {} is not connected\n", numbers[0]);
    }
    return "ok\n";
  }
  if (command == "push-block" && numbers.size() == 2 && numbers[1] <= UINT32_MAX) {
    auto pushed = hub.push_block(numbers[0], static_cast<std::uint32_t>(numbers[1]));
    return pushed ? "ok\n" : "error: " + pushed.error() + "\n";
  }
  return "error: unknown command\n";
}

// Every connection holds a descriptor, and the usual soft limit (1024) is far
// below the connections the server takes: raise it to the hard limit, and
// say when even that is too low.
void raise_connection_descriptor_limit() {
  raise_descriptor_limit();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kMaxConnections) {
    log_event("the descriptor limit ({}) allows fewer connections than the server takes ({})", limit.rlim_cur,
              kMaxConnections);
  }
}

}  // namespace

std::expected<ListenAddress, std::string> parse_listen(std::string_view text) {
  const auto bad = [&] { return std::unexpected(fmt::format("--listen wants HOST:PORT, got '{}'", text)); };
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return bad();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_number(port_text);
  if (host.empty() || !port || *port > 65535) return bad();
  return ListenAddress{host, static_cast<std::uint16_t>(*port)};
}

int run_serve(const ServeOptions& options) {
  auto listen = parse_listen(options.listen);
  if (!listen) {
    log_line("error: " + listen.error());
    return 2;
  }
  for (const std::string& rule : options.allow) {
    if (!is_allow_rule(rule)) {
      log_line(fmt::format("error: --allow wants user@domain, @domain or *, got '{}': {}", rule,
                           check_allow_rule(rule).error()));
      return 2;
    }
  }
  if (options.allow.empty()) log_line("no --allow given: nobody can sign in");
  const std::vector<std::string> mail_command =
      options.mail_command ? split_command(*options.mail_command) : std::vector<std::string>{};
  // The system unit passes its setting as it is, so an empty one means none,
  // as its settings file says.
  if (options.mail_command && mail_command.empty()) {
    log_line("--mail-command is empty: each code goes to standard error");
  }
  if (reads_recipients_from_headers(mail_command)) {
    log_line("warning: --mail-command reads recipients from the mail's headers (-t, --read-recipients); the "
             "server appends the recipient as the last argument, so leave that option out");
  }

  auto dir = state_folder(options.state);
  if (!dir) {
    log_line("error: " + dir.error());
    return 1;
  }
  if (auto prepared = prepare_state_folder(*dir); !prepared) {
    log_line("error: " + prepared.error());
    return 1;
  }
  auto code_key = load_or_make_key(code_key_path(*dir));
  if (!code_key) {
    log_line("error: " + code_key.error());
    return 1;
  }
  auto model = Model::open(database_path(*dir), [] { return std::chrono::system_clock::now(); }, {}, *code_key);
  if (!model) {
    log_line("error: " + model.error().message);
    return 1;
  }
  // The writer's connection: every change goes through it, on a thread of
  // its own, so that the event thread never waits on the disk.
  auto writer_model = Model::open(database_path(*dir), [] { return std::chrono::system_clock::now(); }, {},
                                  *code_key);
  if (!writer_model) {
    log_line("error: " + writer_model.error().message);
    return 1;
  }

  CertificateFiles files;
  if (options.certificate) {
    files = CertificateFiles{*options.certificate, *options.key};
  } else {
    auto made = ensure_local_certificate(*dir, listen->host);
    if (!made) {
      log_line("error: the local certificate: " + made.error());
      return 1;
    }
    files = *made;
    log_event("local certificate authority: {} (clients trust it with SSL_CERT_FILE={})", local_ca_path(*dir),
              local_ca_path(*dir));
  }
  auto tls = load_tls_context(files);
  if (!tls) {
    log_line("error: " + tls.error());
    return 1;
  }

  raise_connection_descriptor_limit();
  asio::io_context io(1);
  asio::thread_pool blocking(kMailWorkers);
  const auto steady = [] { return std::chrono::steady_clock::now(); };
  // The first sweep is done before anything is served.
  if (auto swept = writer_model->sweep(); !swept) log_event("database error: {}", swept.error().message);
  DatabaseWriter writer(std::move(*writer_model), [&io](std::function<void()> then) { asio::post(io, std::move(then)); });
  Hub hub(*model, steady, &writer);
  // Sign-ins change the database at every step: they are answered in the
  // writer's jobs, with its model.
  SignIn sign_in(writer.model(), AllowList(options.allow), steady);
  Listener listener(io, blocking, hub, sign_in, writer,
                    [mail_command](const CodeMail& mail, const std::atomic<bool>& stopping) {
                      return deliver_code(mail_command, mail, &stopping);
                    },
                    *tls);
  ControlServer control(io, [&hub](const std::string& line) { return answer_control(hub, line); });
  if (auto opened = control.open(control_socket_path(*dir)); !opened) {
    log_line("error: " + opened.error());
    return 1;
  }
  auto bound = listener.listen(listen->host, listen->port);
  if (!bound) {
    log_line("error: " + bound.error());
    return 1;
  }

  // Codes past their lifetime and address limits past their hour are removed
  // at start and then every minute, so abandoned requests leave no rows.
  const auto sweep = [&writer] {
    writer.submit([](Model& model) {
      if (auto swept = model.sweep(); !swept) log_event("database error: {}", swept.error().message);
    });
  };
  auto last_sweep = std::chrono::steady_clock::now();
  asio::steady_timer ticker(io);
  std::function<void()> schedule = [&] {
    ticker.expires_after(kTickPeriod);
    ticker.async_wait([&](const boost::system::error_code& error) {
      if (error) return;
      hub.tick();
      listener.trim_memory();
      if (std::chrono::steady_clock::now() - last_sweep >= kSweepPeriod) {
        sweep();
        last_sweep = std::chrono::steady_clock::now();
      }
      schedule();
    });
  };
  schedule();

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  std::function<void()> wait_for_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& error, int number) {
      if (error) return;
      if (number == SIGHUP) {
        auto reloaded = load_tls_context(files);
        if (reloaded) {
          listener.set_tls(*reloaded);
          log_event("certificate reloaded from {}", files.certificate);
        } else {
          log_event("certificate not reloaded, the old one stays: {}", reloaded.error());
        }
        wait_for_signal();
        return;
      }
      log_event("stopping on signal {}", number == SIGTERM ? "SIGTERM" : "SIGINT");
      listener.stop();
      control.close();
      ticker.cancel();
      io.stop();
    });
  };
  wait_for_signal();

  log_event("state folder {}", *dir);
  log_event("listening on {}", *bound);
  io.run();
  blocking.join();
  // The changes still queued are committed before anything they use goes.
  writer.stop();
  log_line("stopped");
  return 0;
}

}  // namespace quorvel::server
