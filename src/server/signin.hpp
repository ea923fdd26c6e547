#pragma once
// The account server's sign-in (`POST /auth`): who may sign in, a code for
// an address, and a device with a new token for the right code. It answers
// the body it is given; the listener sends the answer and the mail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ws_message.hpp"
#include "server/model.hpp"
#include "server/rate.hpp"

namespace quorvel::server {

// Who may sign in: "user@domain" exactly, "@domain" for a whole domain, "*"
// for anyone. An empty list lets nobody in.
class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(std::vector<std::string> rules) : rules_(std::move(rules)) {}
  bool allows(const EmailAddress& email) const;

 private:
  std::vector<std::string> rules_;
};

// The one rule check of `--allow`: what a rule may look like.
bool is_allow_rule(std::string_view rule);

struct CodeMail {
  EmailAddress to;
  std::uint32_t code = 0;
};

struct AuthAnswer {
  unsigned status = 200;
  Bytes body;
  // A code to deliver before the answer goes out; when delivery fails, the
  // listener calls `mail_failed` and answers 500 instead.
  std::optional<CodeMail> mail;
};

class SignIn {
 public:
  using SteadyClock = std::function<SteadyTime()>;

  SignIn(Model& model, AllowList allow, SteadyClock clock);

  // `remote` is the client's address without its port: the sign-in bucket
  // is per address.
  AuthAnswer answer(ByteView body, const std::string& remote);
  void mail_failed(const CodeMail& mail);

 private:
  Model& model_;
  AllowList allow_;
  SteadyClock clock_;
  BucketTable remotes_;
};

}  // namespace quorvel::server
