// The program's own message lines that several test files expect.
#pragma once

#include <string>

inline const std::string kProbing = "Resetting DTR and probing for a Propeller Version1\n";
inline const std::string kShort = "Short signature; propeller not found\n";
inline const std::string kInvalid = "Invalid signature; Propeller not found\n";
inline const std::string kNoPropeller = "No Propeller found on any port\n";
inline const std::string kNoReply = "Propeller failed to respond 0\n";
inline const std::string kRamChecksum = "Checksum failed after uploading ram memory program\n";
inline const std::string kEepromChecksum = "Checksum failed after uploading eeprom program\n";
inline const std::string kProgramming = "Propeller did not succeed in programming the eprom\n";
inline const std::string kVerify = "EEprom programming did not verify correctly\n";

// After "too many retries" when no sync pair came back for the page.
inline std::string no_loader_hint(const std::string& device = "/dev/ttyUSB0") {
  return "hint: no page loader answers on " + device + ": does the first file start one, and is the cpu (-c, --cpu) right?\n";
}
