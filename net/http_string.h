#pragma once

// A response sink that collects the body in memory and can replace a
// zlib-compressed body by its expansion. A resumed attempt positions it again
// at the restart position, so the bytes before it survive. With a limit it
// keeps only the body's first limit bytes and reads the rest into a scratch
// chunk that each chunk reuses, so that an answer of any length costs at most
// the limit and one chunk. Used by one exchange on one thread at a time.

#include "kern/timestamp.h"
#include "net/http.h"

#include <cstddef>
#include <string>

namespace net_n {

class http_string_writer_t : public http_t::if_writer_t {
public:
    http_string_writer_t();

    // (size_t)-1 asks again for the last byte held (0 for an empty body).
    void restart_at(size_t n) override;
    // Cuts or zero-extends the body to n bytes (never beyond the limit).
    void set_pos(size_t n) override;
    // A slice of the body's own storage at pos + received, or of the scratch
    // chunk once the body holds the limit.
    lstr_t buf_get(size_t n) override;
    void buf_free(lstr_t slice) override;
    void complete() override;

    // Replaces the body by its zlib expansion; on an error the body stays as it was.
    void unpack();

    timestamp_t started;
    timestamp_t updated;
    size_t limit = static_cast<size_t>(-1); // the most bytes body keeps
    std::string body; // the first limit bytes of pos + received between calls

private:
    size_t held() const;

    std::string dropped_; // the scratch chunk for bytes beyond the limit
};

} // namespace net_n
