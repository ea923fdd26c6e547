"""The real quorvel-server's port under the eyes of an attacker on the network:
which TLS it speaks, and that sockets held open from some addresses cannot
keep a sign-in from another one out."""

from __future__ import annotations

import http.client
import resource
import socket
import ssl
import time

import pytest

from realserver import RealServer, authenticate, open_sockets, request_code, submit_code, token_of

# ---- TLS -------------------------------------------------------------------------------------------


def handshake(server: RealServer, *, version: ssl.TLSVersion, ciphers: str | None = None) -> tuple[str, str]:
    """(protocol, cipher) that the server agrees to for a client offering only these."""
    context = server.client_context()
    context.minimum_version = context.maximum_version = version
    if ciphers is not None:
        context.set_ciphers(ciphers)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            name, protocol, _ = tls.cipher()
            return protocol, name


@pytest.mark.parametrize("version, ciphers, agreed", [
    (ssl.TLSVersion.TLSv1_3, None, "TLSv1.3"),
    (ssl.TLSVersion.TLSv1_2, "ECDHE+AESGCM", "TLSv1.2"),
    (ssl.TLSVersion.TLSv1_2, "ECDHE+CHACHA20", "TLSv1.2"),
    # CBC with SHA-1 or SHA-2, with and without forward secrecy, and no ECDHE at all.
    (ssl.TLSVersion.TLSv1_2, "ECDHE+AES+SHA1", None),
    (ssl.TLSVersion.TLSv1_2, "ECDHE+AES+SHA256:ECDHE+AES+SHA384:!AESGCM", None),
    (ssl.TLSVersion.TLSv1_2, "AES128-SHA:AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384", None),
    (ssl.TLSVersion.TLSv1_2, "DHE+AESGCM", None),
])
def test_tls_1_2_takes_only_ecdhe_with_an_aead_cipher_and_tls_1_3_works(real_server, version, ciphers, agreed):
    if agreed is None:
        with pytest.raises(ssl.SSLError):
            handshake(real_server, version=version, ciphers=ciphers)
    else:
        protocol, name = handshake(real_server, version=version, ciphers=ciphers)
        assert protocol == agreed
        if protocol == "TLSv1.2":
            assert name.startswith("ECDHE-") and ("-GCM-" in name or "CHACHA20-POLY1305" in name), name


# ---- descriptors -----------------------------------------------------------------------------------

LIMIT = 2000  # the server's open files, soft and hard, so that it cannot raise them
HELD = 2400  # more sockets than that


def post_from(server: RealServer, source: str, body: bytes) -> tuple[int, bytes]:
    # Well under the server's 10 s for a TLS handshake: a sign-in that only
    # gets through once the held sockets time out has not got through.
    connection = http.client.HTTPSConnection("localhost", server.port, context=server.client_context(), timeout=5,
                                             source_address=(source, 0))
    try:
        connection.request("POST", "/auth", body=body, headers={"Content-Type": "application/octet-stream"})
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def settled_socket_count(pid: int, timeout: float = 15) -> int:
    """The sockets the server holds, once the count has stopped moving."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = open_sockets(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > 0.5:
            break
        time.sleep(0.05)
    return last


@pytest.mark.parametrize("sources", [
    ["127.0.0.2"],  # one address holding all of them
    [f"127.0.0.{n}" for n in range(10, 22)],  # twelve, each below the cap of one address
], ids=["one-source", "twelve-sources"])
def test_a_sign_in_from_another_address_works_while_sockets_are_held(real_server, tmp_path, sources):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < HELD + 200:
        pytest.skip(f"this process may open at most {hard} files")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, HELD + 1000)), hard))
    server = RealServer(real_server.binary, tmp_path / "state", real_server.port + 1,
                        descriptor_limit=LIMIT).start()
    held: list[socket.socket] = []
    try:
        # Connected and silent: each waits for a TLS handshake that never comes.
        for index in range(HELD):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((sources[index % len(sources)], 0))
            sock.settimeout(10)
            sock.connect(("127.0.0.1", server.port))
            held.append(sock)
        assert settled_socket_count(server.process.pid) > 200

        address = "newcomer@example.org"
        status, _ = post_from(server, "127.0.0.3", authenticate(address, request_code(address)))
        assert status == 200
        code = server.wait_for_code(address)
        status, body = post_from(server, "127.0.0.3", authenticate(address, submit_code(address, code)))
        assert status == 200
        assert len(token_of(body)) >= 32
        assert server.running()
        # The held sockets never took the descriptors of the server's own files.
        assert address in server.accounts()
    finally:
        for sock in held:
            sock.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        if server.running():
            assert server.stop() == 0, "\n".join(server.log[-20:])
