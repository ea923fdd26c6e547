"""The command line as a user meets it: streams, texts and exit statuses.

Run with Debian's interpreter: QUORVEL_BUILD_DIR=$PWD/build /usr/bin/python3 -m pytest tests/e2e
"""

from __future__ import annotations

import os
import pathlib
import subprocess

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]

PARSE_FAILURE = "[error] unable to parse command line input. See -h for help.\n"
NO_COMMAND = "[error] No command parsed. See -h for help.\n"

EXAMPLES = (
    "EXAMPLES:\n"
    "\t# Scan a directory for media files\n"
    "\tquorvel -d /path/to/media\n"
    "\tquorvel --directory ~/Videos\n"
    "\n"
    "\t# Scan multiple directories\n"
    "\tquorvel -d ~/Videos -d ~/Pictures -d /mnt/media\n"
    "\n"
    "\t# Launch interactive login\n"
    "\tquorvel login\n"
    "\n"
    "\t# Start in home server mode\n"
    "\tquorvel run\n"
    "\tquorvel serve\n"
    "\n"
    "\t# Print current user info\n"
    "\tquorvel info\n"
    "\n"
    "\t# Manage external user access\n"
    "\tquorvel access --add-email friend@example.com\n"
    "\tquorvel access --remove-email friend@example.com"
)


def program() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("QUORVEL_BUILD_DIR", "build"))
    if not build.is_absolute():
        build = REPO_ROOT / build
    path = build / "quorvel"
    if not path.exists():
        pytest.fail(f"no built program at {path}; build first or set QUORVEL_BUILD_DIR")
    return path


def run(data_home: pathlib.Path, *args: str) -> subprocess.CompletedProcess:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(data_home), "XDG_DATA_HOME": str(data_home)}
    return subprocess.run([str(program()), *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)


def test_no_arguments(data_home):
    result = run(data_home)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", NO_COMMAND)
    assert list(data_home.iterdir()) == [], "nothing is started before a command is parsed"


@pytest.mark.parametrize("flag", ["-h", "--help", "help"])
def test_help(data_home, flag):
    result = run(data_home, flag)
    assert result.returncode == 1
    assert result.stderr == PARSE_FAILURE
    # The help text, then the one newline that follows every parser message.
    assert result.stdout.startswith("Quorvel is a P2P media server\n")
    assert result.stdout.endswith("\n" + EXAMPLES + "\n\n")
    for line in [
        "  login                       Launch an interactive shell to authenticate and login\n",
        "  info                        Prints information about the current user, subscription, etc\n",
        "  access                      Manage access to this server via email\n",
        "  run, serve                  Start in media server mode (process does not exit)\n",
    ]:
        assert line in result.stdout
    assert list(data_home.iterdir()) == []


def test_help_texts_agree(data_home):
    assert run(data_home, "-h").stdout == run(data_home, "--help").stdout == run(data_home, "help").stdout
    assert run(data_home, "help", "run").stdout == run(data_home, "run", "--help").stdout
    assert run(data_home, "help", "serve").stdout == run(data_home, "serve", "-h").stdout


def test_help_run(data_home):
    result = run(data_home, "help", "run")
    assert (result.returncode, result.stderr) == (1, PARSE_FAILURE)
    assert result.stdout.startswith("Start in media server mode (process does not exit)\n")
    assert "Usage: quorvel run [OPTIONS]\n" in result.stdout
    assert "Scan the specified directory for media files (can be used multiple times)" in result.stdout
    assert "EXAMPLES:" not in result.stdout
    assert result.stdout.endswith("\n\n")


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(data_home, flag):
    result = run(data_home, flag)
    assert (result.returncode, result.stdout, result.stderr) == (1, "quorvel 1.0.0\n\n", PARSE_FAILURE)


@pytest.mark.parametrize(
    "args",
    [
        ["-d", "x"],
        ["--directory", "x"],
        ["access", "--add-email", "x@example.com", "--remove-email", "y@example.com"],
        ["frobnicate"],
        ["run", "-d"],
        ["help", "frobnicate"],
    ],
    ids=["directory-without-run", "long-directory-without-run", "both-email-options", "unknown-subcommand",
         "directory-without-value", "help-for-unknown"],
)
def test_refused_by_the_parser(data_home, args):
    result = run(data_home, *args)
    assert result.returncode == 1
    assert result.stderr == PARSE_FAILURE
    # The parser's own message, then one newline.
    assert result.stdout.strip() != ""
    assert result.stdout.endswith("\n\n")
    assert list(data_home.iterdir()) == []


def test_unknown_subcommand_is_named(data_home):
    result = run(data_home, "frobnicate")
    assert "frobnicate" in result.stdout


def test_conflicting_email_options_are_named(data_home):
    result = run(data_home, "access", "--add-email", "x@example.com", "--remove-email", "y@example.com")
    assert "--add-email" in result.stdout and "--remove-email" in result.stdout


@pytest.mark.parametrize("args", [["info"], ["access"], ["run"], ["serve", "-d", "a", "-d", "b"]])
def test_commands_need_a_stored_token(data_home, args):
    result = run(data_home, *args)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "[error] Must be logged in before executing this command.\n")
