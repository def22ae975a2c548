// The statuses the service's processes end with. systemd's Restart=on-failure acts on every
// failure status; the disk-alarm stop has one of its own, which the unit lists in
// RestartPreventExitStatus= so that the service does not restart into a full disk.
#pragma once

namespace qx {

inline constexpr int kExitSuccess = 0;    // a stop an operator asked for
inline constexpr int kExitFailure = 1;    // a stop nobody asked for: a part failed, settings unreadable,
                                          // descriptors or memory short
inline constexpr int kExitDiskAlarm = 150;  // free space at or below the alarm floor and nothing
                                            // left to delete: restarting would not help

}  // namespace qx
