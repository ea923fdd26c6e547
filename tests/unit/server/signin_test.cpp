#include "server/signin.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "server/limits.hpp"
#include "server/mail.hpp"
#include "server/rate.hpp"
#include <fstream>
#include <iterator>

#include "unit/support/temp_dir.hpp"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::TempDir;

Bytes auth_body(AuthStep step, const EmailAddress& email) {
  ServerRequest::Authenticate authenticate{
      DeviceDescriptor{"Desktop", DevicePlatform{DevicePlatformKind::Platform2, {}}, DeviceKind::Kind7},
      std::string(64, 'a'),
      email.user,
      email.domain,
      std::nullopt,
      std::move(step)};
  return encode_request_envelope(RequestEnvelope{0, {}, ServerRequest{std::move(authenticate)}});
}

Bytes request_code(const EmailAddress& email) { return auth_body(AuthStep{AuthStep::RequestCode{email}}, email); }
Bytes submit_code(const EmailAddress& email, std::uint32_t code) {
  return auth_body(AuthStep{AuthStep::SubmitCode{UnitMarker::Zero, email, code}}, email);
}

struct SignInFixture : ::testing::Test {
  TempDir dir;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(1'800'000'000s);
  SteadyTime steady = SteadyTime(100s);
  Model model = Model::open(dir.file("server.db"), [this] { return wall; }).value();
  SignIn sign_in{model, AllowList({"alice@example.org", "@team.org"}), [this] { return steady; }};
};

TEST(AllowList, Rules) {
  struct Case {
    std::vector<std::string> rules;
    EmailAddress email;
    bool allowed;
  };
  const Case cases[] = {
      {{}, {"a", "b.org"}, false},
      {{"*"}, {"a", "b.org"}, true},
      {{"a@b.org"}, {"a", "b.org"}, true},
      {{"a@b.org"}, {"A", "b.org"}, false},
      {{"a@b.org"}, {"a", "c.org"}, false},
      {{"@b.org"}, {"anyone", "b.org"}, true},
      {{"@b.org"}, {"anyone", "sub.b.org"}, false},
      {{"x@y.org", "@b.org"}, {"z", "b.org"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowList(c.rules).allows(c.email), c.allowed) << to_string(c.email);
  }
  for (const char* rule : {"*", "a@b", "@b"}) EXPECT_TRUE(is_allow_rule(rule)) << rule;
  for (const char* rule : {"", "a", "a@", "a@b@c", "**"}) EXPECT_FALSE(is_allow_rule(rule)) << rule;
}

TEST_F(SignInFixture, TwoStepsGiveATokenThatOpensTheSocket) {
  const EmailAddress alice{"alice", "example.org"};
  AuthAnswer first = sign_in.answer(request_code(alice), "127.0.0.1");
  ASSERT_EQ(first.status, 200u);
  ASSERT_TRUE(first.mail);
  EXPECT_EQ(first.mail->to, alice);

  AuthAnswer second = sign_in.answer(submit_code(alice, first.mail->code), "127.0.0.1");
  ASSERT_EQ(second.status, 200u);
  auto reply = decode_server_response(second.body);
  ASSERT_TRUE(reply);
  const auto* result = std::get_if<ServerResponse::AuthResult>(&reply->response.value);
  ASSERT_TRUE(result);
  const auto* token = std::get_if<TokenUpdate::NewToken>(&result->token.value);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token.size(), kTokenBytes);
  EXPECT_TRUE(model.device_for_token(token->token).value());
}

TEST_F(SignInFixture, Refusals) {
  const EmailAddress alice{"alice", "example.org"};
  struct Case {
    const char* name;
    Bytes body;
    unsigned status;
  };
  const Case cases[] = {
      {"empty body", {}, 400},
      {"junk", {0xff, 0xff, 0xff}, 400},
      {"not a sign-in", encode_request_envelope(RequestEnvelope{0, {}, ServerRequest{ServerRequest::ListDevices{}}}),
       400},
      {"address not allowed", request_code({"mallory", "example.org"}), 403},
      {"code for an address not allowed", submit_code({"mallory", "example.org"}, 1), 403},
      {"no code asked for", submit_code({"bob", "team.org"}, 123456), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthAnswer answer = sign_in.answer(c.body, "127.0.0.1");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_FALSE(answer.mail);
    EXPECT_TRUE(answer.body.empty());
  }
}

TEST_F(SignInFixture, SecondRequestWithinTheMinuteSendsNoMailAndKeepsTheCode) {
  const EmailAddress bob{"bob", "team.org"};
  AuthAnswer first = sign_in.answer(request_code(bob), "127.0.0.1");
  ASSERT_TRUE(first.mail);
  AuthAnswer again = sign_in.answer(request_code(bob), "127.0.0.1");
  EXPECT_EQ(again.status, 200u);
  EXPECT_FALSE(again.mail);
  EXPECT_EQ(sign_in.answer(submit_code(bob, first.mail->code), "127.0.0.1").status, 200u);
}

TEST_F(SignInFixture, SixthTryFailsEvenWithTheRightCode) {
  const EmailAddress bob{"bob", "team.org"};
  const std::uint32_t code = sign_in.answer(request_code(bob), "127.0.0.1").mail.value().code;
  for (std::uint32_t i = 0; i < kCodeTries; ++i) {
    EXPECT_EQ(sign_in.answer(submit_code(bob, (code + 1 + i) % kCodeModulus), "127.0.0.1").status, 401u);
  }
  EXPECT_EQ(sign_in.answer(submit_code(bob, code), "127.0.0.1").status, 401u);
}

TEST_F(SignInFixture, FailedMailForgetsTheCode) {
  const EmailAddress bob{"bob", "team.org"};
  AuthAnswer first = sign_in.answer(request_code(bob), "127.0.0.1");
  sign_in.mail_failed(*first.mail);
  EXPECT_EQ(sign_in.answer(submit_code(bob, first.mail->code), "127.0.0.1").status, 401u);
  EXPECT_TRUE(sign_in.answer(request_code(bob), "127.0.0.1").mail) << "a new code may be asked for at once";
}

TEST_F(SignInFixture, RequestsPerRemoteAddressAreBounded) {
  const Bytes junk{0xff};
  for (std::uint32_t i = 0; i < kSignInBurstPerRemote; ++i) {
    ASSERT_EQ(sign_in.answer(junk, "10.0.0.1").status, 400u);
  }
  EXPECT_EQ(sign_in.answer(junk, "10.0.0.1").status, 429u);
  EXPECT_EQ(sign_in.answer(junk, "10.0.0.2").status, 400u) << "another address has its own budget";
  steady += kSignInRefillPerRemote;
  EXPECT_EQ(sign_in.answer(junk, "10.0.0.1").status, 400u) << "the budget refills";
  EXPECT_EQ(sign_in.answer(junk, "10.0.0.1").status, 429u);
}

TEST(TokenBucket, BurstThenSteadyRate) {
  SteadyTime now(10s);
  TokenBucket bucket(3, 100ms, now);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.take(now), 0ns);
  EXPECT_EQ(bucket.take(now), 100ms) << "the fourth waits for one refill";
  EXPECT_EQ(bucket.take(now), 200ms);
  now += 200ms;
  EXPECT_EQ(bucket.take(now), 100ms) << "the debt is paid first";
  now += 10s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.try_take(now)) << "refills stop at the burst";
  EXPECT_FALSE(bucket.try_take(now));
}

TEST(BucketTable, ForgetsTheOldestKeyFirst) {
  SteadyTime now(10s);
  BucketTable table(1, 1h, 2);
  EXPECT_TRUE(table.try_take("a", now));
  EXPECT_TRUE(table.try_take("b", now));
  EXPECT_FALSE(table.try_take("a", now));  // a is now the most recent
  EXPECT_TRUE(table.try_take("c", now));   // b is forgotten
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.try_take("a", now));
  EXPECT_TRUE(table.try_take("b", now)) << "a forgotten key starts afresh";
}

// The server ignores SIGPIPE, so a mailer that exits before it has read the
// mail fails the delivery instead of ending the process; this test process
// must do the same, or such a mailer kills it whenever it exits first.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() : before_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoredSigpipe() { std::signal(SIGPIPE, before_); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  void (*before_)(int);
};

TEST(Mail, TextAndCommand) {
  const IgnoredSigpipe as_in_the_server;
  const CodeMail mail{{"alice", "example.org"}, 4321};
  const std::string text = code_mail_text(mail);
  EXPECT_TRUE(text.starts_with("To: alice@example.org\nSubject: "));
  EXPECT_NE(text.find("\n\n"), std::string::npos);
  EXPECT_NE(text.find("004321"), std::string::npos) << "a code keeps its leading zeros";
  EXPECT_EQ(split_command("/usr/sbin/sendmail  -t "), (std::vector<std::string>{"/usr/sbin/sendmail", "-t"}));

  TempDir dir;
  const std::string out = dir.file("mail.txt");
  ASSERT_TRUE(deliver_code({"/usr/bin/tee", "-a", out}, mail));
  std::ifstream in(out);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, text);
  EXPECT_FALSE(deliver_code({"/bin/false"}, mail));
  EXPECT_FALSE(deliver_code({dir.file("no-such-program")}, mail));
}

}  // namespace
}  // namespace quorvel::server
