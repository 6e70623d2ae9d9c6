#pragma once

// Marks a symbol that the shared library exports; everything else stays internal (hidden
// visibility on ELF, no export table entry on PE).
#if defined(_WIN32)
#define VELORA_FFI_EXPORT __declspec(dllexport)
#else
#define VELORA_FFI_EXPORT __attribute__((visibility("default")))
#endif
