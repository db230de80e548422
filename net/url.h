#pragma once

// An HTTP URL split into host, path and query without copying the parts: one
// owned copy of the text and three slices into it. Accepts every text and
// raises nothing; only "http://" (any case) is recognised as a scheme, and no
// character is decoded or validated.

#include "kern/lstr.h"

#include <string>

namespace net_n {

class url_t {
public:
    explicit url_t(lstr_t url);
    // host + path, with a '/' put between them when path lacks its own.
    url_t(lstr_t host, lstr_t path);

    // The slices point into this object's own text, so a copy would dangle.
    url_t(const url_t&) = delete;
    url_t& operator=(const url_t&) = delete;

    std::string text;
    lstr_t host;  // host with its colon and port when written; empty for an empty text
    lstr_t path;  // begins with '/', or empty
    lstr_t query; // begins with '?', or empty

private:
    // Fills the three slices from s, which lies inside text.
    void parse_url(lstr_t s);
};

} // namespace net_n
