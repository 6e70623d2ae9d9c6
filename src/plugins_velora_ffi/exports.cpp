// Exported functions of the Enhancer object; every other symbol stays internal.
