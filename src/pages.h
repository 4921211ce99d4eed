// The page protocol's client: the follow-on files in LRC-confirmed 512-byte
// pages to the second-stage loader. Uses the first file's name rule, the
// settings and the serial module; changes transfer_failed and the state below.
#ifndef KESTRIN_PAGES_H
#define KESTRIN_PAGES_H

#include <cstdint>

#include "uploads.h"

// The reply reader's state, read and written only by orv_ReadByte (and
// reset before each page's send).
extern int save_data;
// Set when a write to or read from the port failed; later files are not sent.
extern int line_failed;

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

#endif
