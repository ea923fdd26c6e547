#pragma once
// One remote terminal session that a peer keeps open on this device: the
// sending end of its input queue and the shell's terminal. Dropping the
// session (replaced by a new one, never stored, or removed with its
// connection) hangs the shell up, so that no shell, reader or waiter
// outlives it.

#include <memory>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "encoding/compact.hpp"
#include "platform/linux/shell.hpp"

namespace quorvel {

// A bounded queue of byte chunks between tasks; closing it fails every send
// and ends the receiver.
using TerminalChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

struct ShellSession {
  ShellSession(std::shared_ptr<TerminalChunkChannel> input_tx, std::shared_ptr<TerminalChunkChannel> output,
               std::shared_ptr<PtyProcess> master)
      : input_tx(std::move(input_tx)), output(std::move(output)), master(std::move(master)) {}
  ShellSession(ShellSession&&) noexcept = default;
  ShellSession& operator=(ShellSession&& other) noexcept {
    if (this != &other) {
      end();
      input_tx = std::move(other.input_tx);
      output = std::move(other.output);
      master = std::move(other.master);
    }
    return *this;
  }
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;
  ~ShellSession() { end(); }

  // Ends the input task, drops output not yet sent (a later session under
  // the same id must not receive it) and hangs the shell up. Never blocks.
  void end() noexcept {
    if (input_tx) input_tx->close();
    if (output) output->close();
    if (master) master->hang_up();
    input_tx.reset();
    output.reset();
    master.reset();
  }

  std::shared_ptr<TerminalChunkChannel> input_tx;
  std::shared_ptr<TerminalChunkChannel> output;
  std::shared_ptr<PtyProcess> master;
};

}  // namespace quorvel
