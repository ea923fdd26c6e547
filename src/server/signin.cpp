#include "server/signin.hpp"

#include "server/limits.hpp"
#include "server/log.hpp"

namespace quorvel::server {

namespace {

Bytes envelope(ServerResponse response) { return encode_response_envelope(ResponseEnvelope{0, std::move(response)}); }

AuthAnswer refuse(unsigned status) { return AuthAnswer{status, {}, std::nullopt}; }

}  // namespace

bool is_allow_rule(std::string_view rule) {
  if (rule == "*") return true;
  const auto at = rule.find('@');
  if (at == std::string_view::npos || rule.find('@', at + 1) != std::string_view::npos) return false;
  return at + 1 < rule.size();
}

bool AllowList::allows(const EmailAddress& email) const {
  for (const std::string& rule : rules_) {
    if (rule == "*") return true;
    if (rule.starts_with('@')) {
      if (std::string_view(rule).substr(1) == email.domain) return true;
    } else if (rule == to_string(email)) {
      return true;
    }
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

  if (const auto* step = std::get_if<AuthStep::RequestCode>(&request->step.value)) {
    const std::string address = to_string(step->email);
    if (!allow_.allows(step->email)) {
      log_event("remote {}: no code for {}: the address is not allowed", remote, address);
      return refuse(403);
    }
    auto code = model_.request_code(step->email);
    if (!code) {
      log_event("remote {}: database error: {}", remote, code.error().message);
      return refuse(500);
    }
    AuthAnswer answer{200, envelope(ServerResponse{ServerResponse::FlagStatus{true}}), std::nullopt};
    if (!*code) {
      log_event("remote {}: no new code for {}: the last one is less than a minute old", remote, address);
    } else {
      log_event("remote {}: code made for {}", remote, address);
      answer.mail = CodeMail{step->email, **code};
    }
    return answer;
  }

  const auto& step = std::get<AuthStep::SubmitCode>(request->step.value);
  const std::string address = to_string(step.email);
  if (!allow_.allows(step.email)) {
    log_event("remote {}: sign-in refused for {}: the address is not allowed", remote, address);
    return refuse(403);
  }
  auto outcome = model_.submit_code(step.email, step.code, request->device, request->fingerprint);
  if (!outcome) {
    log_event("remote {}: database error: {}", remote, outcome.error().message);
    return refuse(500);
  }
  if (!*outcome) {
    static constexpr const char* reasons[] = {"no code is pending", "the code has expired", "the code is wrong",
                                              "the account has its most devices"};
    log_event("remote {}: sign-in refused for {}: {}", remote, address,
              reasons[static_cast<int>(outcome->error())]);
    return refuse(outcome->error() == CodeRefusal::TooManyDevices ? 403 : 401);
  }
  const NewDevice& device = **outcome;
  log_event("device {} remote {}: signed in as {}", device.device_id, remote, address);
  ServerResponse::AuthResult result{std::nullopt, UnitMarker::Zero, TokenUpdate{TokenUpdate::NewToken{device.token}}};
  return AuthAnswer{200, envelope(ServerResponse{std::move(result)}), std::nullopt};
}

void SignIn::mail_failed(const CodeMail& mail) {
  if (auto dropped = model_.drop_code(mail.to); !dropped) {
    log_event("database error: {}", dropped.error().message);
  }
}

}  // namespace quorvel::server
