// The device's identity as the set-up needs it when the database has none: the hardware node
// id, the private-key check, and the removal of the file manager's "TamselNat" action.
#pragma once

#include <string>

namespace pellora::saas {

// True when `key` is base58 (Bitcoin alphabet) that decodes to exactly 64 bytes.
bool IsStandardPrivateKey(const std::string& key);

// The MD5 (32 lower-case hex digits) of the four hardware values joined: the DMI product UUID
// (/etc/machine-id when unreadable), product serial, board serial and the CPU signature. Empty
// when none can be read. `root` is the folder the paths are read below ("/" on a machine).
std::string HardwareNodeId(const std::string& root);

// CPUID leaf 1 as EDX then EAX, 16 upper-case hex digits ("" where CPUID is unavailable).
std::string CpuSignature();

// Removes the file manager's "TamselNat" action file; a missing file is no failure. Returns the
// path of the file it removed, empty when there was none.
std::string DeleteContext();

}  // namespace pellora::saas
