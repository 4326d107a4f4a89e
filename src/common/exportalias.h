#ifndef SRC_COMMON_EXPORTALIAS_H
#define SRC_COMMON_EXPORTALIAS_H

// `QVLINK_EXPORT_ALIAS(ALIAS, FUNCTION)`: exports ALIAS as a second name
// of the C function FUNCTION, at the same address. Used at file scope in
// the source that defines FUNCTION (an ELF alias must name a symbol of its
// own object). ALIAS is declared with its own C signature in
// include/qvlink/qvlink.h.
//
// Only for a function that reports nothing under any name (a release or
// destroy that ignores a null handle): a refusal's text names the function
// called, so an export that can refuse is a function of its own.

#define QVLINK_EXPORT_ALIAS(ALIAS, FUNCTION)                                                  \
    asm(".globl " #ALIAS "\n"                                                                 \
        ".type " #ALIAS ", @function\n"                                                       \
        ".set " #ALIAS ", " #FUNCTION "\n");

#endif
