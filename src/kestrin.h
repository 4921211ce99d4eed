// kestrin: loads programs into a Propeller 1 through its ROM boot loader and
// sends further files to a second-stage page loader.
#ifndef KESTRIN_H
#define KESTRIN_H

#include <array>
#include <cstdint>

#include "delay.h"
#include "image.h"
#include "signals.h"
#include "uploads.h"

#include "settings.h"

// Command line.
#include "option_table.h"

// Ports.
int prop_open(int port, int baudrate, int timeout_ms, int report);
void prop_close(int port);

// ROM boot loader.
extern const std::array<unsigned char, 251> lfsrOut;  // handshake, as sent
extern const std::array<unsigned char, 125> lfsrIn;   // the chip's expected answer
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
int Get2Unaligned(int port);
int SendBlockData(int port, const unsigned char *data, int length);
void ESendByte(int port, unsigned char byte);
int Pack32Bits(unsigned char **cursor, unsigned char *punch, uint32_t value);
int LoadPropellerFile(const char *name);
int EncodeBinary(uint32_t size);
int GetResponse(int port, int wait_ms);
// Sends the load stream and awaits the ROM's replies: 0, or -1 after the
// messages of what failed.
int prop_upload(int port, const unsigned char *stream, int length);
// Sends a load stream and waits for the ROM's checksum reply, dropping the
// polls still queued: GetResponse's result (0 for OK).
int rom_send_and_confirm(int port, const unsigned char *stream, int length);
// A new reset and handshake on an open port, as the port selection makes
// them (by hand without a reset line): the version, or 0 or less.
int prop_reconnect(int port);

// Page loader.
extern int save_data;
// Each writer builds its frame in memory and writes it whole: 0, or -1 when
// the port failed (errno tells why).
int orv_WriteByte(int port, unsigned char byte);
int orv_WriteLong(int port, uint32_t value);
int orv_WriteSync(int port, int cpu);
int orv_WritePage(int port, const unsigned char *page, uint32_t offset, int cpu);
int orv_WriteEnd(int port, int cpu);
// The readers' results: a data byte, -1 for nothing within the read
// timeouts, -2 (orv_ReadByte) for a sync pair, and kReadFailed when the
// port failed. orv_ReadSync gives 1 for the sync pair, 0 for none.
const int kReadFailed = -3;
int orv_ReadByte(int port, int cpu);
int orv_ReadSync(int port, int cpu);
unsigned char orv_LRC(const unsigned char *data, int count);
void orv_upload(int port, const char *name, int cpu);
// The same for a prepared record, which it fills in; 1 when the file went
// through whole, else 0.
int orv_upload_file(int port, FileUpload *upload);

// Set when a write to or read from the port failed; later files are not sent.
extern int line_failed;

#endif
