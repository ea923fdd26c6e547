"""cmake --install: both programs, their manual pages, bash completions and
systemd units land where they belong; the pages render, the completions
offer what the programs' own help lists, systemd accepts the units, and the
server unit's stop signal ends the server as systemd counts a clean stop.

Needs a build in build/ (QUORVEL_INSTALL_BUILD_DIR names another) that holds
both programs."""

import os
import pathlib
import re
import shutil
import signal
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUORVEL_INSTALL_BUILD_DIR", ROOT / "build"))
PROGRAMS = ["quorvel", "quorvel-server"]

LAYOUT = {
    "bin/quorvel",
    "bin/quorvel-server",
    "share/man/man1/quorvel.1",
    "share/man/man1/quorvel-server.1",
    "share/bash-completion/completions/quorvel",
    "share/bash-completion/completions/quorvel-server",
    "lib/systemd/user/quorvel.service",
    "lib/systemd/system/quorvel-server.service",
    "lib/sysusers.d/quorvel-server.conf",
    "share/doc/quorvel/quorvel.env",
    "share/doc/quorvel/quorvel-server.env",
}


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    for program in PROGRAMS:
        if not (BUILD / program).exists():
            pytest.fail(f"{BUILD / program} is not built; build first or set QUORVEL_INSTALL_BUILD_DIR")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True, text=True)
    return prefix


def help_text(program, *words):
    """The program's help, whatever status it ends with (quorvel ends help
    requests with 1)."""
    result = subprocess.run([str(BUILD / program), *words, "--help"], capture_output=True, text=True, timeout=30)
    assert "Usage:" in result.stdout, result
    return result.stdout


def section(help, title):
    """The entries of one section of a help text ("Options:", "Subcommands:")."""
    match = re.search(rf"^{title}:\n((?:  .*\n|\n)*)", help, re.M)
    return match.group(1).splitlines() if match else []


def subcommands(program):
    names = []
    for line in section(help_text(program), "Subcommands"):
        if line.startswith("  ") and not line.startswith("   "):
            names += [name.strip() for name in line.split("  ")[1].split(",")]
    return names


def options(program, *words):
    names = []
    for line in section(help_text(program, *words), "Options"):
        if line.startswith("  -"):
            names += line.split()[0].split(",")
    return names


def complete(prefix, program, words):
    """What the installed completion offers for the command line `words`
    (the last one being completed)."""
    script = prefix / "share/bash-completion/completions" / program
    function = "_" + program.replace("-", "_")
    line = " ".join(f"'{word}'" for word in words)
    result = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c",
         f'. "$0"; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; COMPREPLY=(); {function}; '
         'printf "%s\\n" "${COMPREPLY[@]}"', str(script)],
        capture_output=True, text=True, check=True, cwd=prefix)
    assert result.stderr == ""
    return [word for word in result.stdout.splitlines() if word]


def test_install_lays_out_programs_pages_completions_and_units(prefix):
    installed = {str(path.relative_to(prefix)) for path in prefix.rglob("*") if path.is_file()}
    assert installed == LAYOUT
    for program in PROGRAMS:
        assert os.access(prefix / "bin" / program, os.X_OK)
    # The units run the programs where this install put them.
    user_unit = (prefix / "lib/systemd/user/quorvel.service").read_text()
    assert f"ExecStart={prefix}/bin/quorvel run $QUORVEL_ARGS\n" in user_unit
    system_unit = (prefix / "lib/systemd/system/quorvel-server.service").read_text()
    assert f"ExecStart={prefix}/bin/quorvel-server serve " in system_unit


@pytest.mark.parametrize("program", PROGRAMS)
def test_manual_page_renders_and_names_every_subcommand_and_option(prefix, program):
    page = prefix / "share/man/man1" / f"{program}.1"
    result = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True,
                            env={**os.environ, "MANWIDTH": "80", "MAN_KEEP_FORMATTING": "0"}, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    text = re.sub(r".\x08", "", result.stdout)
    for title in ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SEE ALSO"]:
        assert re.search(rf"^{title}$", text, re.M), title
    missing = [name for name in subcommands(program) if not re.search(rf"\b{re.escape(name)}\b", text)]
    for command in [None, *subcommands(program)]:
        words = [command] if command and command != "help" else []
        missing += [f"{command} {option}" for option in options(program, *words)
                    if not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", text)]
    assert missing == []


@pytest.mark.parametrize("program", PROGRAMS)
def test_completion_offers_the_subcommands_and_each_ones_options(prefix, program):
    assert set(complete(prefix, program, [program, ""])) >= set(subcommands(program))
    for command in subcommands(program):
        if command == "help":
            assert set(complete(prefix, program, [program, "help", ""])) == set(subcommands(program)) - {"help"}
            continue
        offered = complete(prefix, program, [program, command, "-"])
        assert set(offered) == set(options(program, command)), command
    # The start of a word narrows the offer.
    assert complete(prefix, program, [program, subcommands(program)[0][:3]]) == [
        name for name in subcommands(program) if name.startswith(subcommands(program)[0][:3])]


def test_completion_offers_folders_after_the_directory_option(prefix):
    (prefix / "media dir").mkdir()
    for words in (["quorvel", "run", "-d", "me"], ["quorvel", "serve", "--directory", "=", "me"]):
        assert complete(prefix, "quorvel", words) == ["media dir"]
    # An e-mail address is the user's own to type.
    assert complete(prefix, "quorvel", ["quorvel", "access", "--add-email", ""]) == []


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_accepts_both_units(prefix, tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    # verify looks the units' manual pages up, and the user manager needs a
    # runtime folder.
    env = {**os.environ, "MANPATH": str(prefix / "share/man"), "XDG_RUNTIME_DIR": str(runtime)}
    for scope, unit in [("--system", "lib/systemd/system/quorvel-server.service"),
                        ("--user", "lib/systemd/user/quorvel.service")]:
        result = subprocess.run(["systemd-analyze", scope, "verify", str(prefix / unit)], capture_output=True,
                                text=True, env=env, timeout=60)
        assert (result.returncode, result.stderr) == (0, ""), unit


CLEAN_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE}


def unit_setting(text, key, default):
    values = re.findall(rf"^{key}=(.*)$", text, re.M)
    return values[-1] if values else default


def test_the_server_units_stop_signal_ends_it_as_systemd_counts_clean(prefix, tmp_path):
    unit = (prefix / "lib/systemd/system/quorvel-server.service").read_text()
    stop = getattr(signal, unit_setting(unit, "KillSignal", "SIGTERM"))
    success = {int(word) for word in unit_setting(unit, "SuccessExitStatus", "").split() if word.isdigit()}
    server = subprocess.Popen([str(prefix / "bin/quorvel-server"), "serve", "--listen", "127.0.0.1:0",
                               "--state", str(tmp_path / "state")], stderr=subprocess.PIPE, text=True)
    try:
        for line in server.stderr:
            if line.startswith("quorvel-server: listening on "):
                break
        else:
            pytest.fail(f"the server ended with status {server.wait()} before listening")
        server.send_signal(stop)
        status = server.wait(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert status in {0} | success or -status in CLEAN_SIGNALS, f"status {status} on {stop.name}"
