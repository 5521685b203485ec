// Private to the ICS back-end: gzip data deflated in chunks side by side.
// Each chunk is deflated on its own, primed with the 32 KiB before it, and
// ends on a byte boundary, so that the chunks put together in order are one
// deflate stream; the CRC-32s of the chunks are combined. The result is one
// gzip member like the one libics writes. Not part of the library's
// interface.
#ifndef OZR_IO_ICS_DEFLATE_H
#define OZR_IO_ICS_DEFLATE_H

#include <cstddef>

namespace ozr {
namespace ics {

// The chunk size for `bytes` of data. It depends on the data's size alone,
// never on the number of workers, so that every count of two workers or
// more writes the same bytes; with one worker, and for data of one chunk,
// libics writes its own single stream.
size_t ChunkBytes(size_t bytes);

// Writes `data` to the open file `fd` as one gzip member, deflated at
// `level` in chunks of ChunkBytes(bytes) by the worker pool, each chunk
// written while the next ones are deflated. Failures throw the IOException
// libics's own writing would ("ICS error: ...").
void WriteGzipMember(int fd, const unsigned char* data, size_t bytes, int level);

}  // namespace ics
}  // namespace ozr

#endif
