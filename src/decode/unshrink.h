// LZW "shrink" decoding.
#pragma once

int unshrink();
