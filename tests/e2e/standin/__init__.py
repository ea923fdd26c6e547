"""A local stand-in for the account and signalling server, for end-to-end tests.

`wire` reads and writes the server message format on its own; `certs` makes a
certificate authority and a "localhost" certificate with the openssl command;
`server` serves HTTPS POST /auth and WSS /websocket on 127.0.0.1.
"""
