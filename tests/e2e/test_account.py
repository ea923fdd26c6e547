"""The info and access commands against the stand-in server: what they print,
what they send, and each way they fail.

Needs a build that reaches the stand-in (scripts/test builds build/e2e so).
"""

from __future__ import annotations

import subprocess

import pytest

from support.program import built, environment, store_token

TOKEN = b"account-token"
HEADER = "Granted External Accounts with Access to this server:\n"


def grant(grant_id: int, address: str | None) -> dict:
    if address is None:
        return {"grant_id": grant_id, "email": None}
    user, domain = address.split("@")
    return {"grant_id": grant_id, "email": {"user": user, "domain": domain}}


@pytest.fixture
def signed_in(served, data_home):
    """This machine signed in as a device of me@example.com."""
    device = served.add_device("me@example.com", TOKEN)
    store_token(data_home, TOKEN.decode())
    return device


def quorvel(data_home, certs, *args: str, **popen) -> subprocess.CompletedProcess:
    return subprocess.run([str(built("quorvel")), *args], env={**environment(data_home), **certs.environment()},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, **popen)


@pytest.mark.parametrize(
    "grants, listing",
    [
        ([], ""),
        ([grant(1, "friend@example.org"), grant(2, None), grant(3, "Other@Example.org")],
         "* Email: friend@example.org\n* Email: <no-email>\n* Email: Other@Example.org\n"),
    ],
    ids=["no-grants", "grants"],
)
def test_info_prints_the_account_and_its_grants(served, signed_in, certs, data_home, grants, listing):
    signed_in.account.access_grants = grants
    result = quorvel(data_home, certs, "info")
    assert (result.returncode, result.stdout, result.stderr) == (0, "Account: 'me@example.com'\n" + HEADER + listing,
                                                                 "")


def test_info_without_a_connection_ends_at_once(served, certs, data_home):
    store_token(data_home, "a token the server does not know")
    result = quorvel(data_home, certs, "info")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "[error] No connection to the server: the account information cannot be fetched.\n")


def test_access_adds_the_trimmed_address(served, signed_in, certs, data_home):
    result = quorvel(data_home, certs, "access", "--add-email", " friend @ example.org ")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == ("Successfully added external account with email: 'friend@example.org' to access this "
                             "server. Exiting successfully.\n")
    request = served.requests("GrantAccess", signed_in)[0]["request"]
    assert request == {"kind": "GrantAccess", "extra_number": None, "extra_ids": [], "grant_kind": 1,
                       "email": {"user": "friend", "domain": "example.org"}}
    assert signed_in.account.access_grants[0]["email"] == {"user": "friend", "domain": "example.org"}


def test_access_add_fails_when_the_grant_does_not_show(served, signed_in, certs, data_home):
    served.set_silent(True, signed_in)
    process = subprocess.Popen([str(built("quorvel")), "access", "--add-email", "friend@example.org"],
                               env={**environment(data_home), **certs.environment()}, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        served.wait_for_request("GetAccountInfo", signed_in, count=2)
        info = signed_in.account.info()
        info["access_grants"] = []
        served.push(signed_in, {"kind": "Response", "request_id": 0, "response": info})
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, stdout) == (1, "")
    assert stderr == ("[error] Successfully made request to add email 'friend@example.org', but failed to verify "
                      "access was added successfully.\n")


def test_access_removes_the_first_matching_grant(served, signed_in, certs, data_home):
    signed_in.account.access_grants = [grant(4, "friend@example.org"), grant(5, "other@example.org")]
    result = quorvel(data_home, certs, "access", "--remove-email", "friend@example.org")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == ("Successfully removed external account with email: 'friend@example.org' from access to "
                             "this server. Exiting successfully.\n")
    assert [r["request"]["grant_id"] for r in served.requests("RevokeAccess", signed_in)] == [4]
    assert signed_in.account.access_grants == [grant(5, "other@example.org")]


def test_access_remove_fails_when_a_second_grant_remains(served, signed_in, certs, data_home):
    signed_in.account.access_grants = [grant(4, "friend@example.org"), grant(5, "friend@example.org")]
    result = quorvel(data_home, certs, "access", "--remove-email", "friend@example.org")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("[error] Failed to verify that 'friend@example.org' was removed from this account. Check "
                             "the account using the info command to verify.\n")


def test_access_remove_of_an_address_not_granted_sends_nothing(served, signed_in, certs, data_home):
    signed_in.account.access_grants = [grant(4, "friend@example.org"), grant(6, None)]
    result = quorvel(data_home, certs, "access", "--remove-email", "Friend@example.org")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "[error] Didn't find an email 'Friend@example.org' with access to this server to remove.\n")
    assert not served.requests("RevokeAccess")


@pytest.mark.parametrize(
    "args, line",
    [
        (["--add-email", "nope"],
         "No email or invalid email provided (input: 'nope'). Please provide one with --email."),
        (["--remove-email", "nope"],
         "No email or invalid email provided (input 'nope'). Please provide one with --email."),
        ([], "Missing argument --remove-email or --add-email."),
    ],
    ids=["add-invalid", "remove-invalid", "no-option"],
)
def test_access_refuses_bad_options_and_sends_nothing(served, signed_in, certs, data_home, args, line):
    result = quorvel(data_home, certs, "access", *args)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"[error] {line}\n")
    assert not served.requests("GrantAccess") and not served.requests("RevokeAccess")
