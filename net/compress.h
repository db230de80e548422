#pragma once

// Compresses and expands whole queues of request buffers with zlib. One
// compressor keeps one compressing and one expanding stream for its life, so
// successive calls continue the same two streams; every call that carries data
// ends with a sync flush, so its output can be decoded completely by the
// peer's expanding stream. Used by one thread at a time.

#include "kern/amtypes.h"
#include "kern/req.h"
#include "kern/zstream.h"

#include <cstddef>
#include <memory>

namespace net_n {

class if_compressor_t : public virtual if_root_t {
public:
    // chunk bounds the size of the output buffers (with a floor of 4096 bytes).
    // Raises the zlib stream's error when a stream cannot be initialised.
    static std::unique_ptr<if_compressor_t> create(size_t chunk);

    // Each call consumes the queue (every message is destroyed, also on error)
    // and returns the output in new buffers that own their data, each tagged
    // with the tag of the input buffer being fed when it was made. The output
    // byte count is added to *produced and the input byte count to *consumed,
    // where the pointers are not null. Raises zstream_error_exception,
    // compress_exception or BUG_exception; the streams are not reset afterwards.
    virtual base_n::msg_queue_t compress(base_n::msg_queue_t queue, size_t* produced, size_t* consumed) = 0;
    virtual base_n::msg_queue_t expand(base_n::msg_queue_t queue, size_t* produced, size_t* consumed) = 0;
};

} // namespace net_n

// Sum of the data sizes of the request buffers of a chain, from the first
// message along the links until a null link or a message linked to itself.
d_uint64_t queue_data_size(const base_n::msg_t* first);
