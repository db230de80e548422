#pragma once

// The texts of time stamps and intervals. The writers and readers themselves are members of timestamp_t and
// timegap_t (kern/timestamp.h):
//   - the 17-digit text YYYYMMDDhhmmssmmm in which time stamps are stored and exchanged (to_string and the
//     std::string reader, which raises number_format_exception);
//   - the readable YYYY/MM/DD hh:mm:ss.mmm (to_text);
//   - the RFC 1123 date (to_rfc1123, to_rfc1123_gmt, to_rfc1123_zoned and the lstr_t reader, which raises
//     timestamp_format_exception);
//   - the interval texts D-hh:mm:ss.mmm (timegap_t::to_string, to_short_string).
// Fields are zero-padded: the year to four digits (modulo 10000), milliseconds to three, the rest to two (modulo
// 100). The texts are defined for time stamps from 0001-01-01 to 9999-12-31 and for intervals of zero or more.

#include <ctime>

#include "kern/timestamp.h"

// UTC minus local time at the moment t, in whole seconds: negative for a host ahead of UTC. The loggers subtract it
// from the current time stamp to print local time.
timegap_t local_time_offset(time_t t);
