/*
 * Gives socket tests a log of status events and a millisecond timer. EventLog hooks itself into a
 * socket's OnStatus, and the test then queries what arrived, in order of arrival.
 */
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "net/blocksocket.h"
#include "tests/support/raw_peer.h"

namespace qvx::test {

// Records every status event of a socket as (reason, value).
// Detaches itself when destroyed, so it may be declared after the socket it watches.
struct EventLog {
  std::vector<std::pair<THookSocketReason, std::string>> events;
  // Not owned. The destructor writes to this socket, so it must still exist then.
  TBlockSocket* watched = nullptr;

  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog() {
    if (watched != nullptr) watched->OnStatus = nullptr;
  }

  // The callback captures this, so the log must stay at its address, which is why copying is
  // deleted. Use one socket per log: only the last one attached is unhooked.
  void Attach(TBlockSocket& socket) {
    watched = &socket;
    socket.OnStatus = [this](TBlockSocket*, THookSocketReason reason, const std::string& value) {
      events.emplace_back(reason, value);
    };
  }
  std::vector<std::string> ValuesOf(THookSocketReason reason) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.first == reason) out.push_back(e.second);
    }
    return out;
  }
  std::vector<THookSocketReason> Reasons() const {
    std::vector<THookSocketReason> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

inline long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace qvx::test
