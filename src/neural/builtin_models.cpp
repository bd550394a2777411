// The three built-in model images, pulled in byte for byte from data/ at
// build time (CMake lists them as dependencies of this file, so a new image
// rebuilds it).
#include "neural/model_file.h"

#ifndef MURMEX_DATA_DIR
#error "MURMEX_DATA_DIR must name the data/ folder"
#endif

// Puts the file's bytes in their own read-only section, 16-byte aligned, between two hidden global
// labels, then declares those labels as C-linkage byte arrays so C++ can take their addresses.
// Hidden keeps them out of the dynamic symbol table. The directives use ELF GNU-assembler syntax.
#define MURMEX_INCBIN(sym, file)                                   \
    __asm__(".pushsection .rodata." #sym ",\"a\",@progbits\n"      \
            ".balign 16\n"                                         \
            ".globl " #sym "_begin\n"                              \
            ".hidden " #sym "_begin\n"                             \
            #sym "_begin:\n"                                       \
            ".incbin \"" MURMEX_DATA_DIR "/" file "\"\n"           \
            ".globl " #sym "_end\n"                                \
            ".hidden " #sym "_end\n"                               \
            #sym "_end:\n"                                         \
            ".popsection\n");                                      \
    extern "C" const uint8_t sym##_begin[];                        \
    extern "C" const uint8_t sym##_end[]

// Each path is MURMEX_DATA_DIR joined to the file name, and the assembler reads it when this file
// is built.
MURMEX_INCBIN(murmex_nr_model, "ainr.onnx");
MURMEX_INCBIN(murmex_agc_p1_model, "aiagc_p1.onnx");
MURMEX_INCBIN(murmex_agc_p2_model, "aiagc_p2.onnx");

ModelImage BuiltinModel_Nr()
{
    // The size is the byte distance between the two labels, so an empty file gives 0. The pointer
    // addresses static read-only data that lives as long as the process.
    return {murmex_nr_model_begin, static_cast<size_t>(murmex_nr_model_end - murmex_nr_model_begin)};
}

ModelImage BuiltinModel_AgcP1()
{
    return {murmex_agc_p1_model_begin, static_cast<size_t>(murmex_agc_p1_model_end - murmex_agc_p1_model_begin)};
}

ModelImage BuiltinModel_AgcP2()
{
    return {murmex_agc_p2_model_begin, static_cast<size_t>(murmex_agc_p2_model_end - murmex_agc_p2_model_begin)};
}
