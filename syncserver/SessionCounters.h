// What the sync server saw since the start of the process, for the service's status: the
// handshakes and logins it refused, and the gateways that logged in today.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qx {

/// Handshake messages and logins refused (wrong command, version, name or password).
inline std::atomic<uint64_t> g_LoginsRefused{0};

inline void NoteLoginRefused() { g_LoginsRefused.fetch_add(1, std::memory_order_relaxed); }

/// A gateway (its MAC text and account database) logged in. Any thread.
void NoteGatewaySeen(const std::string& macText, const std::string& database);
/// How many distinct gateways logged in on the current local day. Any thread.
int64_t GatewaysSeenToday();

}  // namespace qx
