#include "io/ics/deflate.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "io/file_descriptor.h"
#include "io/ics/file.h"
#include "io/output/background_sync.h"

namespace ozr {
namespace ics {

namespace {

// Chunks of at least 64 KiB, so that small volumes cost no threads and the
// new block each chunk starts costs little beside its data, and at most
// 512 KiB, so that the chunks in flight stay small beside the volume; in
// between, 64 chunks, enough to keep every core busy.
const size_t kMinChunk = size_t(64) << 10;
const size_t kMaxChunk = size_t(512) << 10;
const size_t kChunksWanted = 64;
const size_t kWindow = size_t(32) << 10;
// Chunks deflated or waiting to be written at once, per worker: enough that
// the workers never wait for the writing, which goes on beside them.
const size_t kChunksPerWorker = 2;

// As libics writes it: no name, no time, Unix.
const unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// One chunk's deflated bytes, held from its deflating to its writing. The
// buffer is not cleared, so only the pages deflate writes become resident.
struct Chunk {
  std::unique_ptr<unsigned char[]> out;
  size_t capacity = 0;
  size_t size = 0;
  uLong crc = 0;
  size_t length = 0;

  // Room for `bytes`, keeping the first `keep` bytes.
  void Reserve(size_t bytes, size_t keep) {
    if (bytes <= capacity) return;
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[bytes]);
    if (keep > 0) std::memcpy(bigger.get(), out.get(), keep);
    out = std::move(bigger);
    capacity = bytes;
  }

  // Once written, the memory goes back for the chunks still to come.
  void Release() {
    out.reset();
    capacity = size = 0;
  }
};

class Deflater {
 public:
  explicit Deflater(int level) {
    const int ret = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    if (ret != Z_OK) IcsError2IOException(IcsErr_CompressionProblem);
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

// Deflates [begin, begin + length) of `data`, primed with the window before
// it; all but the last chunk end with a sync flush on a byte boundary.
void DeflateChunk(const unsigned char* data, size_t begin, size_t length, bool last, int level,
                  Chunk& chunk) {
  Deflater deflater(level);
  z_stream* z = deflater.get();
  if (begin > 0) {
    const size_t window = begin < kWindow ? begin : kWindow;
    if (deflateSetDictionary(z, data + begin - window, static_cast<uInt>(window)) != Z_OK)
      IcsError2IOException(IcsErr_CompressionProblem);
  }
  // Room for the worst case plus the flush marker; grown if ever short.
  chunk.Reserve(deflateBound(z, length) + 64, 0);
  z->next_in = const_cast<unsigned char*>(data + begin);
  z->avail_in = static_cast<uInt>(length);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z->next_out = chunk.out.get() + z->total_out;
    z->avail_out = static_cast<uInt>(chunk.capacity - z->total_out);
    const int ret = deflate(z, flush);
    const bool done = last ? ret == Z_STREAM_END : (ret == Z_OK && z->avail_in == 0 && z->avail_out > 0);
    if (done) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) IcsError2IOException(IcsErr_CompressionProblem);
    chunk.Reserve(chunk.capacity * 2, z->total_out);
  }
  chunk.size = z->total_out;
  chunk.crc = crc32(0L, data + begin, static_cast<uInt>(length));
  chunk.length = length;
}

void WriteOrFail(int fd, const unsigned char* bytes, size_t n) {
  if (!WriteAll(fd, bytes, n)) IcsError2IOException(IcsErr_FWriteIds);
}

void PutLittleEndian32(unsigned char* at, uLong value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

}  // namespace

size_t ChunkBytes(size_t bytes) {
  size_t chunk = (bytes + kChunksWanted - 1) / kChunksWanted;
  chunk = (chunk + kMinChunk - 1) / kMinChunk * kMinChunk;
  if (chunk < kMinChunk) chunk = kMinChunk;
  if (chunk > kMaxChunk) chunk = kMaxChunk;
  return chunk;
}

void WriteGzipMember(int fd, const unsigned char* data, size_t bytes, int level) {
  const size_t chunk_bytes = ChunkBytes(bytes);
  const size_t chunks = (bytes + chunk_bytes - 1) / chunk_bytes;
  const size_t window = kChunksPerWorker * WorkerCount();
  WriteOrFail(fd, kGzipHeader, sizeof kGzipHeader);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<Chunk> slots(window);
  BackgroundSync sync(fd);
  OrderedParallelFor(
      chunks, window,
      [&](size_t index, size_t slot) {
        const size_t begin = index * chunk_bytes;
        const size_t length = bytes - begin < chunk_bytes ? bytes - begin : chunk_bytes;
        DeflateChunk(data, begin, length, index + 1 == chunks, level, slots[slot]);
      },
      [&](size_t, size_t slot) {
        Chunk& c = slots[slot];
        WriteOrFail(fd, c.out.get(), c.size);
        crc = crc32_combine(crc, c.crc, static_cast<z_off_t>(c.length));
        sync.Written(c.size);
        c.Release();
      });
  unsigned char trailer[8];
  PutLittleEndian32(trailer, crc);
  PutLittleEndian32(trailer + 4, static_cast<uLong>(bytes & 0xffffffffu));
  WriteOrFail(fd, trailer, sizeof trailer);
  StartWriteback(fd);
  if (sync.Wait() != 0) IcsError2IOException(IcsErr_FWriteIds);
}

}  // namespace ics
}  // namespace ozr
