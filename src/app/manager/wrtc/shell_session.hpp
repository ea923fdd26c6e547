#pragma once
// One remote terminal session that a peer keeps open on this device. The
// remote-terminal work fills this in: the terminal, its reader and its child.

namespace quorvel {

struct ShellSession {};

}  // namespace quorvel
