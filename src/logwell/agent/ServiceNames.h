#pragma once

namespace logwell {

// The agent's systemd service: its name (also the journal identifier of its own entries) and its
// display name.
inline constexpr char kServiceName[] = "Logwell";
inline constexpr char kServiceDisplayName[] = "Quorvex Monitor - Logwell";

}  // namespace logwell
