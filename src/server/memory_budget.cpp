#include "server/memory_budget.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace quorvel::server {

MemoryBudget::MemoryBudget(std::size_t server_bound, std::size_t account_bound)
    : server_bound_(server_bound), account_bound_(account_bound) {}

void MemoryBudget::charge(Account account, std::size_t bytes) {
  if (bytes == 0) return;
  by_account_[account] += bytes;
  used_ += bytes;
}

void MemoryBudget::release(Account account, std::size_t bytes) {
  const auto found = by_account_.find(account);
  if (found == by_account_.end() || bytes == 0) return;
  const std::size_t given = std::min(bytes, found->second);
  found->second -= given;
  used_ -= std::min(used_, given);
  if (found->second == 0) by_account_.erase(found);
  if (!waiting_.empty()) grant_waiting(0);
}

std::size_t MemoryBudget::used_by(Account account) const {
  const auto found = by_account_.find(account);
  return found == by_account_.end() ? 0 : found->second;
}

bool MemoryBudget::fits(Account account, std::size_t bytes) const {
  const std::size_t own = used_by(account);
  return used_ <= server_bound_ && bytes <= server_bound_ - used_ && own <= account_bound_ &&
         bytes <= account_bound_ - own;
}

bool MemoryBudget::over(Account account) const { return used_ > server_bound_ || used_by(account) > account_bound_; }

MemoryBudget::Ticket MemoryBudget::reserve(Account account, std::size_t bytes, std::function<void()> granted) {
  const Ticket ticket = next_ticket_++;
  waiting_.push_back(Waiter{ticket, account, bytes, std::move(granted)});
  return grant_waiting(ticket) ? 0 : ticket;
}

bool MemoryBudget::withdraw(Ticket ticket) {
  const auto found =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& waiter) { return waiter.ticket == ticket; });
  if (found == waiting_.end()) return false;
  waiting_.erase(found);
  // A withdrawn waiter may have held back later ones.
  if (!waiting_.empty()) grant_waiting(0);
  return true;
}

bool MemoryBudget::grant_waiting(Ticket quiet) {
  bool quiet_granted = false;
  std::vector<std::function<void()>> wake;
  std::unordered_set<Account> held_back;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (held_back.contains(it->account)) {
      ++it;
      continue;
    }
    const std::size_t own = used_by(it->account);
    if (own > account_bound_ || it->bytes > account_bound_ - own) {
      held_back.insert(it->account);
      ++it;
      continue;
    }
    if (used_ > server_bound_ || it->bytes > server_bound_ - used_) break;
    charge(it->account, it->bytes);
    if (it->ticket == quiet) {
      quiet_granted = true;
    } else {
      wake.push_back(std::move(it->granted));
    }
    it = waiting_.erase(it);
  }
  // Called once the list is settled: a callback may reserve or withdraw.
  for (auto& granted : wake) {
    if (granted) granted();
  }
  return quiet_granted;
}

}  // namespace quorvel::server
