// Cog routines that several test programs share, as source text for the
// project's assembler, to append to a program's own.
#pragma once

#include <string>

// txbyte: sends the low byte of `data` on the pin of `txmask`, 8N1 at
// `bittime` clocks a bit, and returns once its stop bit has passed (so a
// reset or a stop right after it loses nothing); uses `t` and `bits`.
inline const std::string kTxByte = R"(
txbyte  or      data, #$100           ' stop bit
        shl     data, #1              ' start bit
        mov     bits, #10
        mov     t, cnt
        add     t, #16
:bit    waitcnt t, bittime
        shr     data, #1 wc
        muxc    outa, txmask
        djnz    bits, #:bit
        waitcnt t, bittime
txbyte_ret ret
)";
