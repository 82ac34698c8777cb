#pragma once

#include <cstdint>

// Digit sum of an image size. The loop test sits at the bottom, so a negative
// size contributes exactly one (negative) digit; peers depend on this value.
std::int32_t calcChecksum(std::int32_t imagesize);
