#pragma once

// Chief header of the base library: the fixed-width integers that every value reaching a wire or a file uses.
// They are spelled out rather than taken from `long`, whose width differs between the 32-bit hosts the library
// was first written for and x86-64.

#include <cstddef>
#include <cstdint>

typedef std::int8_t d_int8_t;
typedef std::uint8_t d_uint8_t;
typedef std::int16_t d_int16_t;
typedef std::uint16_t d_uint16_t;
typedef std::int32_t d_int32_t;
typedef std::uint32_t d_uint32_t;
typedef std::int64_t d_int64_t;
typedef std::uint64_t d_uint64_t;
