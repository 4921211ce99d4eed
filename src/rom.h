// The ROM boot loader's client: reset, handshake, the load stream in the
// pulse code, the ROM's replies. Uses the first file, the settings and the
// serial module; changes transfer_failed and the buffers below.
#ifndef KESTRIN_ROM_H
#define KESTRIN_ROM_H

#include <array>
#include <cstdint>

extern const std::array<unsigned char, 251> lfsrOut;  // handshake, as sent
extern const std::array<unsigned char, 125> lfsrIn;   // the chip's expected answer
// The load stream as EncodeBinary builds it, and the poll sequence that
// goes out while a reply is awaited (30 ms of line time).
extern unsigned char encodedBuffer[90134];
extern unsigned char pollSequence[4096];
extern int pollLength;

// The chip's version after the reset and the handshake, -1 when no chip
// answered, or kResetFailed (after the error line) when the reset line
// could not be used.
const int kResetFailed = -2;
int prop_connect(int port);
// With no reset line: waits up to 10 s for the user to reset the chip by
// hand, trying the handshake again and again. The version, or -1 (at once
// when the port fails).
int prop_connect_by_hand(int port);
// A new reset and handshake on an open port, as the port selection makes
// them (by hand without a reset line): the version, or 0 or less.
int prop_reconnect(int port);
// A pulse on the board's reset line and nothing after it, so that the ROM,
// finding no host in its window, boots from the EEPROM; without a reset
// line, a hint to press the button. False after the error line.
bool prop_reset(int port);
int Get2Unaligned(int port);
int SendBlockData(int port, const unsigned char *data, int length);
void ESendByte(int port, unsigned char byte);

// Appends one long in the pulse code at *cursor; the bytes it took.
int Pack32Bits(unsigned char **cursor, unsigned char *punch, uint32_t value);
// The image of `size` bytes in `buffer`, checked, into `encodedBuffer`
// with the command and count longs, and the poll sequence for the speed:
// the stream's length, or 0 after the message why the image is refused.
int EncodeBinary(uint32_t size);
// The first file read (read_image) and encoded: the stream's length, or 0
// after the message why it cannot be loaded.
int LoadPropellerFile(const char *name);

// Awaits one reply of the ROM within wait_ms after the bytes before it
// have left the port, polling: 0 for the byte 0xF8 (acknowledged), 1 for
// 0xFF, -1 for no byte or any other.
int GetResponse(int port, int wait_ms);
// Sends the load stream and awaits the ROM's replies: 0, or -1 after the
// messages of what failed.
int prop_upload(int port, const unsigned char *stream, int length);
// Sends a load stream and waits for the ROM's checksum reply, dropping the
// polls still queued: GetResponse's result (0 for OK).
int rom_send_and_confirm(int port, const unsigned char *stream, int length);

#endif
