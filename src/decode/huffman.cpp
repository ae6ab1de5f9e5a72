// PLACEHOLDER: replaced by the real module.
#include "decode/huffman.h"
#include "driver/globals.h"
const uint16_t mask_bits[17] = {0};
int huft_build(const unsigned *, unsigned, unsigned, const uint16_t *, const uint16_t *, HuftEntry **, int *) { return 3; }
int huft_free(HuftEntry *) { return 0; }
