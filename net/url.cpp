#include "net/url.h"

#include "kern/exception.h"
#include "net/net_init.h"

namespace net_n {

url_t::url_t(lstr_t url)
    : text(url.data, url.length)
{
    KERN_CATCH_POINT();
    parse_url(lstr_t(text));
}

url_t::url_t(lstr_t host, lstr_t path)
{
    KERN_CATCH_POINT();
    text.reserve(size_t(host.length) + path.length + 1);
    text.append(host.data, host.length);
    if (!path.empty() && path.data[0] != '/')
        text += '/';
    text.append(path.data, path.length);
    parse_url(lstr_t(text));
}

namespace {

// A piece consumed after its separator: widen it back over that separator.
lstr_t widen_left(lstr_t piece)
{
    // An empty piece may have had no separator, so there is nothing certain to widen over; "h/"
    // thus gives an empty path.
    if (piece.empty())
        return piece;
    return lstr_t(piece.length + 1, piece.data - 1);
}

} // namespace

void url_t::parse_url(lstr_t s)
{
    KERN_CATCH_POINT();
    if (s.istarts_with(lstr_Proto.length, lstr_Proto.data))
        s.cut_head(lstr_Proto.length);
    host = s.split('/', false);
    path = widen_left(s.split('?', false));
    query = widen_left(s);
}

} // namespace net_n
