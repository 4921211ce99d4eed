// The first file: the name rule, the opening, the image buffer, and the
// image's shape and checks (image.h). Uses the settings and the signals
// module.
#include "image.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "events.h"
#include "settings.h"
#include "signals.h"

using namespace settings;

void safecpy(char *dest, const char *src, int capacity) {
  dest[capacity] = '\0';
  if (!src) return;
  strncpy(dest, src, static_cast<size_t>(capacity));
}

void safecat(char *dest, const char *src, int capacity) {
  dest[capacity] = '\0';
  if (!src) return;
  size_t used = strlen(dest);
  strncat(dest, src, static_cast<size_t>(capacity) - used);
}

namespace {

// The file-name rule: a name without a known extension gets ".binary".
// Returns false when the prepared name does not fit, since opening a
// truncated name could load some other file.
bool prepare_file_name(char *path, const char *name) {
  safecpy(path, name, kNameCapacity);
  if (strlen(name) > static_cast<size_t>(kNameCapacity)) return false;
  if (strstr(path, ".binary") || strstr(path, ".bin") || strstr(path, ".eeprom")) return true;
  safecat(path, ".binary", kNameCapacity);
  return strlen(name) + strlen(".binary") <= static_cast<size_t>(kNameCapacity);
}

bool is_regular_file(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

FILE *open_image(const char *name, char *path, bool no_directory) {
  if (!prepare_file_name(path, name)) {
    report_error(ErrorClass::file, "Error: file name too long: %s\n", name);
    return nullptr;
  }
  FILE *file = fopen(path, "rb");
  int err = errno;
  if (!file && strcmp(path, name) != 0 && is_regular_file(name)) {
    FILE *given = fopen(name, "rb");
    if (given) {
      file = given;
      safecpy(path, name, kNameCapacity);
    }
  }
  if (verbose) fprintf(stderr, "Loading Propeller binary %s\n", path);
  struct stat info;
  if (file && no_directory && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    fclose(file);
    file = nullptr;
    err = EISDIR;
  }
  if (!file) {
    report_error(ErrorClass::file, "Error: Unable to open file %s\n", path);
    // A missing file says enough; any other reason is named.
    if (err != ENOENT) fprintf(stderr, "hint: %s: %s\n", path, strerror(err));
  }
  return file;
}

unsigned char buffer[32769];

namespace {

const int kMaxImage = 32768;
const uint32_t kStackMarker = 0xFFF9FFFF;
// The image header: clock, checksum and the five base words. A compiler's
// empty program is this and one 12-byte object, 28 bytes in all.
const uint32_t kHeaderBytes = 16;

// The first file as opened.
char image_path[kNameCapacity + 1];
size_t image_size;
std::vector<unsigned char> upper_half;  // of a 64 KB .eeprom file, with -e

unsigned word_at(unsigned offset) { return buffer[offset] | (buffer[offset + 1] << 8); }

// The 32 KiB of RAM, with the stack markers the chip writes itself.
bool full_eeprom_checksum_ok() {
  unsigned sum = 0;
  unsigned markers = word_at(10) - 8;
  for (unsigned i = 0; i < kMaxImage; ++i) {
    if (i >= markers && i < markers + 8)
      sum += (kStackMarker >> (8 * (i % 4))) & 0xFF;
    else
      sum += buffer[i];
  }
  return (sum & 0xFF) == 0;
}

// The image's whole longs and the stack markers' sum, 0xEC.
bool binary_checksum_ok(uint32_t size) {
  unsigned char checksum = 0xEC;
  for (uint32_t i = 0; i < (size & ~3u); ++i) checksum += buffer[i];
  return checksum == 0;
}

}  // namespace

int read_image(const char *name) {
  announce("the reading of ", name);
  // A directory would be read as an empty, corrupt image.
  FILE *file = open_image(name, image_path, true);
  if (!file) return -1;
  size_t size = fread(buffer, 1, sizeof buffer, file);
  upper_half.clear();
  if (size == sizeof buffer && eeprom) {
    // A 64 KB part's whole image, as --read-eeprom writes it: the first
    // 32 KB load as the image, the rest goes above them.
    upper_half.assign(kMaxImage, 0);
    upper_half[0] = buffer[kMaxImage];
    const size_t rest = fread(upper_half.data() + 1, 1, kMaxImage - 1, file);
    if (rest == kMaxImage - 1 && fgetc(file) == EOF) size = kMaxImage;
    else upper_half.clear();
  }
  fclose(file);
  signals_set_activity(nullptr);
  image_size = size;
  if (size == sizeof buffer) {
    report_error(ErrorClass::file, "Error: %s is larger than %d bytes - this is too large to load as the first file\n", name,
            kMaxImage);
    return -1;
  }
  if (size % 4 != 0) {
    report_error(ErrorClass::file, "Error: %s length (%d) is not a multiple of 4, - check it is a a Propeller binary\n", name,
            static_cast<int>(size));
    return -1;
  }
  return static_cast<int>(size);
}

const char *loaded_image_path() { return image_path; }

const std::vector<unsigned char> &loaded_upper_half() { return upper_half; }

uint32_t loaded_image_size() { return static_cast<uint32_t>(image_size); }

ImageShape image_shape(uint32_t size) {
  if (size < kHeaderBytes) return ImageShape::corrupt;
  unsigned program = word_at(8), stack = word_at(10);
  if ((size & ~3u) == program && stack >= program + 8) return ImageShape::binary;
  if (size == kMaxImage && program < size && program % 4 == 0 && stack >= program + 8 && stack <= size)
    return ImageShape::full_eeprom;
  return ImageShape::corrupt;
}

bool image_checksum_ok(ImageShape shape, uint32_t size) {
  if (shape == ImageShape::binary) return binary_checksum_ok(size);
  return shape == ImageShape::full_eeprom && full_eeprom_checksum_ok();
}
