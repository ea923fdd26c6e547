#pragma once
// The account server's sign-in (`POST /auth`): who may sign in, a code for
// an address, and a device with a new token for the right code. It answers
// the body it is given; the listener sends the answer and the mail.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ws_message.hpp"
#include "server/model.hpp"
#include "server/rate.hpp"

namespace quorvel::server {

// Who may sign in: "user@domain" exactly, "@domain" for a whole domain, "*"
// for anyone. An empty list lets nobody in. Rules are kept canonical
// (server/address.hpp), and so are the addresses they are asked about.
class AllowList {
 public:
  AllowList() = default;
  // Every rule must pass `check_allow_rule`; one that does not allows nobody.
  explicit AllowList(const std::vector<std::string>& rules);
  bool allows(const EmailAddress& canonical) const;

 private:
  bool anyone_ = false;
  std::vector<std::string> domains_;
  std::vector<EmailAddress> addresses_;
};

// The one rule check of `--allow`: why a rule is not one.
std::expected<void, std::string> check_allow_rule(std::string_view rule);
inline bool is_allow_rule(std::string_view rule) { return check_allow_rule(rule).has_value(); }

struct CodeMail {
  EmailAddress to;
  std::uint32_t code = 0;
};

struct AuthAnswer {
  unsigned status = 200;
  Bytes body;
  // For a refusal that the client can act on: one line of plain text.
  std::string reason;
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
  // The code of a mail that was not sent is forgotten, and the mail does not
  // count against its address.
  void mail_failed(const CodeMail& mail);

 private:
  Model& model_;
  AllowList allow_;
  SteadyClock clock_;
  BucketTable remotes_;
};

}  // namespace quorvel::server
