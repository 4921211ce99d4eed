// The EEPROM's own work through kestrin's own loader (eeprom_loader.p1asm):
// --read-eeprom, --verify-eeprom and --eeprom-data, and the upper half of
// a 64 KB .eeprom file that -e loads. Above the ROM client and the fast
// loader's pieces, which it uses; uses the settings, the first file's
// checks, the serial module and the signals module.
#ifndef KESTRIN_EEPROM_H
#define KESTRIN_EEPROM_H

#include <cstdint>
#include <string>
#include <vector>

// The command line asks for the EEPROM's own work (a read, a verify, data
// to write) or -e loads a 64 KB .eeprom file, whose upper half is such
// work.
bool eeprom_work();
// Only the EEPROM's own work, no file to load after it.
bool eeprom_work_alone();

// What the work needs, before any port is opened: the file to compare
// with, the data and where it goes, the temporary file beside the one a
// read goes into. False after the message of what is wrong.
bool eeprom_work_prepare();

// The work on a port whose chip has just passed the handshake. The board
// restarts from its EEPROM afterwards. 0, or 1 after the messages (a
// verify that differs, a failure).
int eeprom_work_run(int port);

// ---- The pieces, for the tests ------------------------------------------

// What the bytes read so far of an answer of the loader to the command
// (what, address) for `length` bytes of data come to: more to come; taken
// (whole, its CRC right, the head this command's, with the data for DONE
// and none for another result); refused ($EE alone); or wrong (no answer
// to this command, or spoilt).
enum class EepromAnswer { more, taken, refused, wrong };
EepromAnswer eeprom_answer(const std::vector<uint8_t> &bytes, int what, uint32_t address, uint32_t length);
// A taken answer's result (eeprom_loader.p1asm: DONE, NOT_ACKNOWLEDGED,
// UNKNOWN).
int eeprom_answer_result(const std::vector<uint8_t> &bytes);

// How two images of the EEPROM differ (the shorter one's length counts).
struct EepromDifference {
  uint32_t bytes = 0;
  uint32_t pages = 0;  // 64-byte pages with a byte that differs
  uint32_t first = 0;  // the first byte that differs
};
EepromDifference eeprom_difference(const std::vector<uint8_t> &board, const std::vector<uint8_t> &file);

// What `kestrin -e` leaves in the EEPROM for a file's bytes: for a
// .binary the 32 KB the ROM path writes (the image, zeros, the stack
// markers); a 32 KB or 64 KB .eeprom file, an image of the EEPROM, is
// itself.
std::vector<uint8_t> eeprom_left_by_load(const std::vector<uint8_t> &file);

// The pages of the data (bytes at `address`) that differ from what the
// EEPROM holds there (`board`, from the data's first page on): their
// addresses, 64-byte aligned, and in `pages` the content each gets.
std::vector<uint32_t> eeprom_pages_to_write(uint32_t address, const std::vector<uint8_t> &data,
                                            const std::vector<uint8_t> &board, std::vector<uint8_t> *pages);

// The block of the upper half's check (a 32 KB part answers $8000 and up
// with its first half): a 128-byte aligned offset within `lower` (the
// first half's bytes read) whose two 64-byte pages differ, preferring one
// in [from, to); -1 when there is none.
int eeprom_check_block(const std::vector<uint8_t> &lower, uint32_t from, uint32_t to);

// A file written whole or not at all: into a temporary file beside it,
// which takes its name only once all is written and read back the same.
// The temporary file is removed on every other way out, signals included.
// begin: false after the error line (a folder that cannot take it).
bool whole_file_begin(const char *path);
// False after the error line; the file is then as it was.
bool whole_file_finish(const std::vector<uint8_t> &bytes);
void whole_file_abandon();
// The temporary file's name while there is one, else "".
std::string whole_file_temporary();

#endif
