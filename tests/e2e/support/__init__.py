"""Helpers shared by the end-to-end test modules, which take them from here
(and their fixtures from conftest.py) rather than from one another:

- `program`: the built program and its data folder, how to run it and wait
  for it, and what `login` prints.
- `devices`: the account of the tests and an instance of the program as one
  of its devices.
- `library`: a media library generated with ffmpeg, what the program lists of
  it, and a `run -d` serving it to the test peer.
- `terminal`: asking for a remote terminal and reading what it prints.
- `model_server`: a fake language-model server on its usual port.
"""
