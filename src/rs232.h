// Serial port access: a fixed table of Linux serial devices, opened raw 8N1.
// A port is named by its index in the table (0 to ComportCount() - 1), or
// by the index PathPort gives a device path, past the end of the table.
//
// An open port is this program's alone (flock and TIOCEXCL) until it is
// closed, and closing puts back the settings it had before. OpenComport
// fails with errno EBUSY when another program holds the port, and EINVAL
// for an index outside the table or a speed it does not have.
// ReceiveByte gives a byte, -1 when none came within the read timeout, or
// -2 when the read of an open port failed (errno tells why; EIO for a line
// hung up).
#ifndef KESTRIN_RS232_H
#define KESTRIN_RS232_H

#include <cstdio>

int OpenComport(int port, int baudrate, int timeout_ms, int report);
void CloseComport(int port);
void CloseAllComports();
// For the signal handler: restores and releases every open port at once,
// dropping bytes still queued. Async-signal-safe.
void RestoreComportsNow();
int PollComport(int port, unsigned char *buf, int size);
int SendByte(int port, unsigned char byte);
int ReceiveByte(int port);
int ByteReady(int port);
void ClearInput(int port);
int SendBuf(int port, const unsigned char *buf, int size);
// Writes all `size` bytes, through short writes and interruptions. Writes
// that take nothing wait for the port, for at most `stall_ms` in a row.
// Returns size, or -1 with errno (ETIMEDOUT when the port stalled).
int SendAll(int port, const unsigned char *buf, int size, int stall_ms);
int SetDTR(int port);
int ClrDTR(int port);
int SetRTS(int port);
int ClrRTS(int port);
int IsCTSEnabled(int port);
// 1 when the open port delivers received bytes without the adapter's
// latency timer (asked for on open, undone on close), 0 where the driver
// offers no such setting.
int LowLatency(int port);
int ComportCount();
// The index of a device named by its path, opened as given (symbolic links
// included); the same path gives the same index. -1 when it is too long or
// no slot is left.
int PathPort(const char *path);
int PathPortCount();  // how many device paths PathPort can hold (errno EMFILE past them)
// Where the module's own reports ("unable to open comport : ...") go:
// standard output unless set (kestrin's JSON events take standard output).
void ComportReportsTo(FILE *stream);
// The device path, to open or look at.
const char *ComportName(int port);
// The port's name in every message, as --list shows names: a byte that is
// not printable ASCII (a line end, an escape sequence), and '"' and '\', as
// \xNN, so that no name the user typed can act on the terminal.
const char *ShortportName(int port);
void cprintf(int port, const char *text);

// The output queue. A USB adapter's driver takes thousands of bytes at once,
// so a write returns long before its bytes are on the line.
int DrainOutput(int port);    // waits until the output has left: 0, or -1
int PendingOutput(int port);  // bytes still queued for output, or -1
void ClearOutput(int port);   // drops the output that has not gone out yet
int WaitByteReady(int port, int timeout_us);  // 1 as soon as a byte waits, 0 after the timeout

// For the terminal after a load, which keeps the port's descriptor.
int ComportDescriptor(int port);
int SetComportSpeed(int port, int baudrate);
int IsComportSpeed(int baudrate);  // 1 when the port table's speeds include it
// Speed and stop bits (1 or 2) at once, for the fast loader: the port's
// speeds and 460800 to 3000000. 0, or 1 with errno set.
int SetComportLine(int port, int baudrate, int stop_bits);

#endif
