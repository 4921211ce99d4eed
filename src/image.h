// The first file: the file-name rule and the opening of a named file, the
// image buffer, the image's header, shape and checks. Uses the settings
// and the signals module; knows no protocol.
#ifndef KESTRIN_IMAGE_H
#define KESTRIN_IMAGE_H

#include <cstdint>
#include <cstdio>
#include <vector>

// A prepared file name holds this many characters and its terminating zero.
const int kNameCapacity = 1000;

// Bounded copies into a buffer of capacity + 1 bytes, always terminated.
void safecpy(char *dest, const char *src, int capacity);
void safecat(char *dest, const char *src, int capacity);

// Opens the file by the name rule (a name without a known extension gets
// ".binary"); when the rule's name cannot be opened but the name as given
// is a file, that file. `path` (kNameCapacity + 1 bytes) is the name
// opened, or the rule's name when neither could be. A directory opens, and
// reads fail; `no_directory` refuses it at once. nullptr after the error
// lines.
FILE *open_image(const char *name, char *path, bool no_directory);

// The image as read from the first file: one byte more than the largest
// image, so that a longer file fills it and is recognised.
extern unsigned char buffer[32769];

// Reads the first file into `buffer` and checks its size: the number of
// bytes read, or -1 after the message of what is wrong. Changes what
// loaded_image_path() and loaded_image_size() tell.
int read_image(const char *name);
// The first file as read_image opened it, and its size.
const char *loaded_image_path();
uint32_t loaded_image_size();
// With -e, a first file of exactly 64 KB is a 64 KB EEPROM's whole image:
// read_image takes its first 32 KB as the image (32768 bytes) and keeps
// its other 32 KB here, for the EEPROM from $8000 on; empty otherwise.
const std::vector<unsigned char> &loaded_upper_half();

// What the header and the size of the image in `buffer` say it is: a
// .binary holds exactly the program, a compiler's .eeprom file all 32 KiB.
enum class ImageShape { corrupt, binary, full_eeprom };
ImageShape image_shape(uint32_t size);
// The chip's own test of the image in `buffer`: its bytes (with the stack
// markers the chip writes, for a full EEPROM image) sum to 0.
bool image_checksum_ok(ImageShape shape, uint32_t size);

#endif
