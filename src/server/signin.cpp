#include "server/signin.hpp"

#include "server/address.hpp"
#include "server/limits.hpp"
#include "server/log.hpp"

namespace quorvel::server {

namespace {

Bytes envelope(ServerResponse response) { return encode_response_envelope(ResponseEnvelope{0, std::move(response)}); }

constexpr const char* kTooManyWrongText = "too many wrong codes for this address: try again within the hour";

AuthAnswer refuse(unsigned status, std::string reason = {}) {
  return AuthAnswer{status, {}, std::move(reason), std::nullopt};
}

// An address as the log shows it: a refused one may be of any length.
std::string shown(const EmailAddress& email) {
  std::string text = to_string(email);
  if (text.size() > kMaxAddressBytes) text = text.substr(0, kMaxAddressBytes) + "...";
  return text;
}

}  // namespace

std::expected<void, std::string> check_allow_rule(std::string_view rule) {
  if (rule == "*") return {};
  if (rule.starts_with('@')) {
    if (auto domain = canonical_domain(rule.substr(1)); !domain) return std::unexpected(domain.error());
    return {};
  }
  if (auto address = parse_address(rule); !address) return std::unexpected(address.error());
  return {};
}

AllowList::AllowList(const std::vector<std::string>& rules) {
  for (const std::string& rule : rules) {
    if (rule == "*") {
      anyone_ = true;
    } else if (rule.starts_with('@')) {
      if (auto domain = canonical_domain(std::string_view(rule).substr(1))) domains_.push_back(std::move(*domain));
    } else if (auto address = parse_address(rule)) {
      addresses_.push_back(std::move(*address));
    }
  }
}

bool AllowList::allows(const EmailAddress& canonical) const {
  if (anyone_) return true;
  for (const std::string& domain : domains_) {
    if (domain == canonical.domain) return true;
  }
  for (const EmailAddress& address : addresses_) {
    if (address == canonical) return true;
  }
  return false;
}

SignIn::SignIn(Model& model, AllowList allow, SteadyClock clock)
    : model_(model),
      allow_(std::move(allow)),
      clock_(std::move(clock)),
      remotes_(kSignInBurstPerRemote, kSignInRefillPerRemote, kMaxTrackedRemotes) {}

AuthAnswer SignIn::answer(ByteView body, const std::string& remote) {
  if (!remotes_.try_take(remote, clock_())) {
    log_event("remote {}: sign-in refused: too many requests from this address", remote);
    return refuse(429);
  }
  auto decoded = decode_request_envelope(body);
  const auto* request = decoded ? std::get_if<ServerRequest::Authenticate>(&decoded->request.value) : nullptr;
  if (request == nullptr) {
    log_event("remote {}: sign-in refused: the body of {} bytes is not a sign-in", remote, body.size());
    return refuse(400);
  }

  const bool asks_for_code = std::holds_alternative<AuthStep::RequestCode>(request->step.value);
  const EmailAddress& given = asks_for_code ? std::get<AuthStep::RequestCode>(request->step.value).email
                                            : std::get<AuthStep::SubmitCode>(request->step.value).email;
  // Every address is checked and made canonical before anything else looks
  // at it: the allow list, the database and the mail see only checked ones.
  auto checked = canonical_address(given);
  if (!checked) {
    log_event("remote {}: sign-in refused: not an address this server takes ({}): {}", remote, checked.error(),
              shown(given));
    return refuse(400, "not an address this server takes: " + checked.error());
  }
  const EmailAddress& email = *checked;
  const std::string address = to_string(email);

  if (asks_for_code) {
    if (!allow_.allows(email)) {
      log_event("remote {}: no code for {}: the address is not allowed", remote, address);
      return refuse(403);
    }
    auto code = model_.request_code(email);
    if (!code) {
      log_event("remote {}: database error: {}", remote, code.error().message);
      return refuse(500);
    }
    if (!*code) {
      switch (code->error()) {
        case CodeMailRefusal::Pending:
          log_event("remote {}: no new code for {}: the last one is less than a minute old", remote, address);
          return AuthAnswer{200, envelope(ServerResponse{ServerResponse::FlagStatus{true}}), {}, std::nullopt};
        case CodeMailRefusal::TooSoon:
          log_event("remote {}: no code for {}: the last mail is less than a minute old", remote, address);
          return refuse(429, "a code was mailed to this address less than a minute ago");
        case CodeMailRefusal::TooManyMails:
          log_event("remote {}: no code for {}: it has had {} code mails this hour", remote, address,
                    kCodeMailsPerWindow);
          return refuse(429, "this address has had its code mails for the hour");
        case CodeMailRefusal::TooManyWrong:
          log_event("remote {}: no code for {}: it has had {} wrong codes this hour", remote, address,
                    kWrongCodesPerWindow);
          return refuse(429, kTooManyWrongText);
      }
    }
    log_event("remote {}: code made for {}", remote, address);
    return AuthAnswer{200, envelope(ServerResponse{ServerResponse::FlagStatus{true}}), {}, CodeMail{email, **code}};
  }

  const auto& step = std::get<AuthStep::SubmitCode>(request->step.value);
  if (!allow_.allows(email)) {
    log_event("remote {}: sign-in refused for {}: the address is not allowed", remote, address);
    return refuse(403);
  }
  auto outcome = model_.submit_code(email, step.code, request->device, request->fingerprint);
  if (!outcome) {
    log_event("remote {}: database error: {}", remote, outcome.error().message);
    return refuse(500);
  }
  if (!*outcome) {
    static constexpr const char* reasons[] = {"no code is pending", "the code has expired", "the code is wrong",
                                              "the account has its most devices",
                                              "the address has had its wrong codes for the hour"};
    log_event("remote {}: sign-in refused for {}: {}", remote, address, reasons[static_cast<int>(outcome->error())]);
    switch (outcome->error()) {
      case CodeRefusal::TooManyDevices:
        return refuse(403);
      case CodeRefusal::TooManyWrong:
        return refuse(429, kTooManyWrongText);
      default:
        return refuse(401);
    }
  }
  const NewDevice& device = **outcome;
  log_event("device {} remote {}: signed in as {}", device.device_id, remote, address);
  ServerResponse::AuthResult result{std::nullopt, UnitMarker::Zero, TokenUpdate{TokenUpdate::NewToken{device.token}}};
  return AuthAnswer{200, envelope(ServerResponse{std::move(result)}), {}, std::nullopt};
}

void SignIn::mail_failed(const CodeMail& mail) {
  if (auto dropped = model_.drop_code(mail.to); !dropped) {
    log_event("database error: {}", dropped.error().message);
  }
}

}  // namespace quorvel::server
