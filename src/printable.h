// Texts that come from outside the program can hold any byte: a device path
// as the user typed it, a USB device's descriptors, a GPIO chip's label. A
// line end or an escape sequence among them would act on the terminal that
// shows a message, so every such text is shown through these.
#ifndef KESTRIN_PRINTABLE_H
#define KESTRIN_PRINTABLE_H

#include <string>

// Printable ASCII and blanks as they are; any other byte, and '"' and '\',
// as \xNN. quoted_device_text puts it in double quotes.
std::string printable_device_text(const std::string &text);
std::string quoted_device_text(const std::string &text);
// The same as one word: a blank too as \x20.
std::string printable_device_word(const std::string &text);

#endif
