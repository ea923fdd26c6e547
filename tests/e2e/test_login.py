"""The login command against the stand-in account server: the dialogue on
standard input and output, the two posted bodies, the token stored and the
signalling connection opened with it, and each way a sign-in fails.

Needs a build that reaches the stand-in (scripts/test builds build/e2e so).
"""

from __future__ import annotations

import subprocess

import pytest

from standin.server import AuthReply
from support.program import (CODE_PROMPT, EMAIL_OK, EMAIL_PROMPT, SUCCESS, built, data_folder, environment,
                             store_token)

INVALID_EMAIL = "✗ Invalid email. Please use format: user@example.com\n"


def login(data_home, certs, stdin: str, *, trusted: bool = True) -> subprocess.CompletedProcess:
    env = environment(data_home)
    if trusted:
        env.update(certs.environment())
    return subprocess.run([str(built("quorvel")), "login"], env=env, input=stdin, capture_output=True, text=True,
                          timeout=60)


def authenticate(user: str, domain: str, step: dict, fingerprint: str) -> dict:
    return {"request_id": 0, "extra_ids": [], "request": {
        "kind": "Authenticate", "device": {"name": "Desktop", "platform": {"kind": 2}, "kind": 7},
        "fingerprint": fingerprint, "user": user, "domain": domain, "extra_record": None, "step": step}}


def test_login_signs_in_stores_the_token_and_connects(served, certs, data_home):
    token = b"\xfb\xff\xfe-new+/token="
    served.next_tokens(token)
    result = login(data_home, certs, "not an address\n  Someone @ Example.org \n +123456 \n")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == EMAIL_PROMPT + INVALID_EMAIL + EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT + SUCCESS
    assert token not in result.stdout.encode() and token not in result.stderr.encode()

    first, second = served.auth_exchanges
    fingerprint = first.envelope["request"]["fingerprint"]
    assert len(fingerprint) == 64 and set(fingerprint) <= set("0123456789abcdef")
    email = {"user": "Someone", "domain": "Example.org"}
    assert first.envelope == authenticate("Someone", "Example.org", {"kind": "RequestCode", "email": email},
                                          fingerprint)
    assert second.envelope == authenticate(
        "Someone", "Example.org", {"kind": "SubmitCode", "marker": 0, "email": email, "code": 123456}, fingerprint)

    device = served.device(token)
    # The connection is opened before the success line; the server may note it a moment later.
    served.wait_for(lambda: device.device_id in served.opened_sessions)

    # The stored token is the one a later command connects with.
    served.add_account("other@example.org")
    run = subprocess.Popen([str(built("quorvel")), "run"], env={**environment(data_home), **certs.environment()},
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        served.wait_for_request("GetAccountInfo", target=device, count=1)
    finally:
        run.kill()
        run.wait()


def test_login_again_keeps_the_old_token_when_the_exchange_fails(served, certs, data_home):
    device = served.add_device("me@example.com", b"old-token")
    store_token(data_home, "old-token")
    folder = data_folder(data_home)
    served.script_auth(None, AuthReply.http_status(401))
    result = login(data_home, certs, "me@example.com\n123456\n")
    assert (result.returncode, result.stderr) == (1, "[error] http request failed! code 401\n")
    # The start-up connected with the stored token before the dialogue.
    served.wait_for(lambda: device.device_id in served.opened_sessions)
    before = {entry.name: entry.read_bytes() for entry in folder.iterdir()}
    result = login(data_home, certs, "me@example.com\n1\n")
    assert result.returncode == 1
    assert {entry.name: entry.read_bytes() for entry in folder.iterdir()} == before


@pytest.mark.parametrize(
    "script, stdin, stdout, line",
    [
        ([AuthReply.http_status(401)], "a@b\n", EMAIL_PROMPT + EMAIL_OK, "http request failed! code 401"),
        ([], "a@b\n-1\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT, "code doesn't look like a number..."),
        ([], "a@b\n4294967296\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT, "code doesn't look like a number..."),
        ([None, AuthReply.http_status(500)], "a@b\n1\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT,
         "http request failed! code 500"),
        ([None, AuthReply.empty()], "a@b\n1\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT, "failed to parse response"),
        ([None, AuthReply.other_kind()], "a@b\n1\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT, "unknown http response"),
        ([None, AuthReply.unchanged()], "a@b\n1\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT,
         "unknown http response!"),
        ([None, AuthReply.sign_out()], "a@b\n1\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT, "unknown http response!"),
        ([], "", EMAIL_PROMPT, "Standard input ended before an answer was given."),
        ([], "bad\n", EMAIL_PROMPT + INVALID_EMAIL + EMAIL_PROMPT, "Standard input ended before an answer was given."),
        ([], "a@b\n", EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT, "Standard input ended before an answer was given."),
    ],
    ids=["first-401", "negative-code", "code-too-large", "second-500", "empty-body", "other-kind", "unchanged",
         "sign-out", "no-input", "input-ends-after-bad-address", "input-ends-before-code"],
)
def test_login_failures(served, certs, data_home, script, stdin, stdout, line):
    served.script_auth(*script)
    result = login(data_home, certs, stdin)
    assert (result.returncode, result.stdout, result.stderr) == (1, stdout, f"[error] {line}\n")
    assert not served.opened_sessions


def test_login_refuses_a_server_whose_certificate_is_not_trusted(served, certs, data_home):
    result = login(data_home, certs, "a@b\n", trusted=False)
    assert (result.returncode, result.stdout, result.stderr) == (1, EMAIL_PROMPT + EMAIL_OK,
                                                                 "[error] Initiating Login failed!\n")
    assert not served.auth_exchanges
