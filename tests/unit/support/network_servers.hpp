#pragma once
// The local HTTPS and WSS servers of platform/linux/network_test_server.py,
// and a log of what a connection task reports, for tests that need a real
// connection on 127.0.0.1.

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/network.hpp"

extern char** environ;

namespace quorvel::testing {

// The local servers of network_test_server.py, started once for the whole
// test binary and trusted through SSL_CERT_FILE. They end when this process
// does, since that closes their standard input.
class TestServers {
 public:
  static TestServers& get() {
    static TestServers servers;
    return servers;
  }

  std::uint16_t port(const std::string& name) const { return ports_.at(name).get<std::uint16_t>(); }
  std::string url(const std::string& scheme, const std::string& name, const std::string& target) const {
    return fmt::format("{}://localhost:{}{}", scheme, port(name), target);
  }

 private:
  TestServers() {
    // The build copies the script beside the test binary: a path taken from
    // this header's own name would be relative under a compiler cache.
    auto script = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "network_test_server.py";
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string python = "/usr/bin/python3";
    std::string script_text = script.string();
    char* argv[] = {python.data(), script_text.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) throw std::runtime_error("cannot start the test servers");
    // Kept open for the life of this process; its closing stops the servers.
    stdin_of_servers_ = to_child[1];
    FILE* out = fdopen(from_child[0], "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    if (getline(&line, &capacity, out) <= 0) throw std::runtime_error("the test servers did not start");
    auto info = nlohmann::json::parse(line);
    free(line);
    fclose(out);
    ports_ = info;
    setenv("SSL_CERT_FILE", info.at("ca").get<std::string>().c_str(), 1);
  }

  int stdin_of_servers_ = -1;
  nlohmann::json ports_;
};

// What a connection task reports, in order: "open", "binary " and the bytes
// of each binary message, "end"; and the failure that the end came with.
class TaskLog {
 public:
  WsConnectionEvents events() {
    return {[this] { add("open"); }, [this](Bytes bytes) { add("binary " + std::string(bytes.begin(), bytes.end())); },
            [this](std::optional<NetworkError> failure) {
              {
                std::lock_guard lock(mutex_);
                end_failure_ = std::move(failure);
              }
              add("end");
            }};
  }
  // The failure's text, once the task has ended with one.
  std::optional<std::string> end_failure() {
    std::lock_guard lock(mutex_);
    if (!end_failure_) return std::nullopt;
    return end_failure_->message;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entries_.size() >= count; });
  }
  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !entries_.empty() && entries_.back() == "end"; });
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::optional<NetworkError> end_failure_;
};

}  // namespace quorvel::testing
