#pragma once

namespace statwell {

// The agent's systemd service: its name (also the journal identifier of its own entries) and its
// display name (also the sender's name on every alert mail).
inline constexpr char kServiceName[] = "Statwell";
inline constexpr char kServiceDisplayName[] = "Quorvex Monitor - Statwell";

}  // namespace statwell
