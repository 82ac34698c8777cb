/*
 * Adds up an image size's decimal digits: 1204 gives 4+0+2+1 = 7.
 */
#include "Checksum.hpp"

std::int32_t calcChecksum(std::int32_t imagesize)
{
    std::int32_t crosssum = 0;
    do {
        const std::int32_t offcut = imagesize % 10;
        crosssum += offcut;
        imagesize /= 10;
    } while (imagesize > 0);
    return crosssum;
}
