/*
 * The three built-in model containers, in read-only data. Each starts at a multiple of 64 bytes
 * (the container reader refuses any other address) and is followed by its byte count as a u64.
 * The files come from the build directory (the assembler's include path).
 */

#define GLUE2(a, b) a##b
#define GLUE(a, b) GLUE2(a, b)
#define SYMBOL(name) GLUE(__USER_LABEL_PREFIX__, name)

#if defined(_WIN32)
#define READ_ONLY_SECTION .section .rdata$velora_models, "dr"
#define HIDE(name)
#else
#define READ_ONLY_SECTION .section .rodata.velora_models, "a", @progbits
#define HIDE(name) .hidden name
#endif

#define CONTAINER(name, file)            \
  .globl SYMBOL(name);                   \
  HIDE(SYMBOL(name));                    \
  .p2align 6;                            \
  SYMBOL(name):                          \
  .incbin file;                          \
  GLUE(name, _end):                      \
  .p2align 3;                            \
  .globl SYMBOL(GLUE(name, _size));      \
  HIDE(SYMBOL(GLUE(name, _size)));       \
  SYMBOL(GLUE(name, _size)):             \
  .quad GLUE(name, _end) - SYMBOL(name)

READ_ONLY_SECTION
CONTAINER(plugins_velora_pellin_l_16khz, "pellin-l-16khz.velx")
CONTAINER(plugins_velora_corvel_l_48khz, "corvel-l-48khz.velx")
CONTAINER(plugins_velora_corvel_s_48khz, "corvel-s-48khz.velx")

#if !defined(_WIN32)
/* No executable stack. */
.section .note.GNU-stack, "", @progbits
#endif
