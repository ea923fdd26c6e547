#pragma once
// What the server's connections hold in memory, in all and per account:
// bytes read and not yet handled, and bytes queued to send. Readers ask it
// before they read a large message and wait while it does not fit, so that
// at the bound the server stops reading and the rest waits in the kernel and
// at the sender. Knows nothing of sockets; everything runs on the event thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

namespace quorvel::server {

class MemoryBudget {
 public:
  using Account = std::int64_t;
  // A reservation that waits; 0 is none.
  using Ticket = std::uint64_t;

  MemoryBudget(std::size_t server_bound, std::size_t account_bound);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts bytes whatever the bounds: what is already read, or a frame that
  // must not be dropped. Readers then wait until enough is given back.
  void charge(Account account, std::size_t bytes);
  // Gives bytes back (never more than the account holds) and grants the
  // waiting reservations that fit now, in the order they came.
  void release(Account account, std::size_t bytes);

  // Whether `bytes` more keep the account and the server within their bounds.
  bool fits(Account account, std::size_t bytes) const;
  // Whether the account or the server holds more than its bound.
  bool over(Account account) const;

  // Charges `bytes` at once when they fit and no earlier reservation waits
  // for the same room (gives 0); else queues them and gives a ticket, and
  // `granted` is called once they have been charged.
  Ticket reserve(Account account, std::size_t bytes, std::function<void()> granted);
  // Withdraws a waiting reservation: true when it was still waiting (nothing
  // is charged), false when it was granted meanwhile or is unknown.
  bool withdraw(Ticket ticket);

  std::size_t used() const { return used_; }
  std::size_t used_by(Account account) const;
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t server_bound() const { return server_bound_; }
  std::size_t account_bound() const { return account_bound_; }

 private:
  struct Waiter {
    Ticket ticket;
    Account account;
    std::size_t bytes;
    std::function<void()> granted;
  };
  // Grants waiters in order; a waiter that does not fit holds back the later
  // ones of its account, and one that does not fit the server all later ones,
  // so that small reservations cannot starve a large one. Gives whether
  // `quiet` (a ticket) was granted, without calling it.
  bool grant_waiting(Ticket quiet);

  std::size_t server_bound_;
  std::size_t account_bound_;
  std::size_t used_ = 0;
  std::unordered_map<Account, std::size_t> by_account_;
  std::list<Waiter> waiting_;
  Ticket next_ticket_ = 1;
};

}  // namespace quorvel::server
