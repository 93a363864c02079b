#pragma once

// Debug printers of the STUN codec; they print nothing when no stream is given.

#include <cstdint>
#include <cstdio>

#include "stun/stun_message.h"

void stunlib_printMessage(FILE* stream, const tagStunMessage* message);
void stunlib_printBuffer(FILE* stream, const uint8_t* buf, int count);
