// The compression codec: LZSS over a 4096-byte window with an adaptive Huffman
// code for literals and lengths, and the CRC-16/ARC of entry data.
//
// The codec knows nothing of files: it reads through a Source and writes
// through a Sink, so the archive code can hand it platform handles and tests
// and fuzzers can hand it buffers with no slack around them.
//
// The library's own header, not installed: programs see only Source, Sink and
// Crc16 (kestrun/codec.h).
//
// Thread contract: all working state lives in the CodecState the caller owns.
// Two threads with two CodecState records never share anything; one record is
// never used by two threads at once. The constant tables are constexpr.
#pragma once

#include <cstddef>
#include <cstdint>

// Source, Sink and Crc16: the part of the codec that programs see.
#include "kestrun/codec.h"

// The complete CodecState record, so that the library's callers inside it can
// own one by value (every Context holds one; every compression worker keeps
// its own). It is the library's own: no installed header shows it.
#include "codec/codec_state.h"

namespace kestrun::codec {

// Results of ExpandEntry besides 0 and -1.
constexpr int kExpandCrcMismatch = 2;  // all bytes produced, CRC differs
constexpr int kExpandTruncated = -2;   // the entry's own bytes ran out: damaged

// No limit on the input an entry may use.
constexpr std::uint64_t kNoInputLimit = ~std::uint64_t{0};

// Compresses the whole of `file` into `archive` as one entry's stream.
//   original_size: in, 0 returns 0 at once, nothing read or written (an empty
//                  file); any other value, which is not otherwise used, codes
//                  the source to its end, however far that is from the size
//                  the caller found; out, the number of bytes read and coded.
//   crc:           in, 0; out, CRC-16 of the bytes read.
// Returns 0, or -1 when the hash table cannot be allocated, a read fails or a
// write fails or is short. Allocates only the 64 KiB hash-head table, freed
// before returning on every path.
int CompressEntry(CodecState& state, Sink& archive, Source& file,
                  std::uint32_t& original_size, std::uint16_t& crc);

// The same as CompressEntry, the same stream byte for byte, with `finders`
// more threads (1..32) searching for matches while the calling thread reads
// and codes. Falls back to CompressEntry, on this thread alone, when no
// finder is asked for or their threads or memory cannot be had, or when the
// first MiB of a longer input shows that one hash bucket holds so much of
// the work that the finders would be slower than one thread (mostly zeros).
// Uses about 3.2 MiB per finder and 1.2 MiB more while it runs (4.4 MiB
// more beside up to four finders, when the calling thread takes a share).
int CompressEntryThreaded(CodecState& state, Sink& archive, Source& file,
                          std::uint32_t& original_size, std::uint16_t& crc, unsigned finders);

// Expands one compressed entry from `archive` into `file`.
//   original_size: in, the entry's size (0: return 0 at once); counts down.
//   crc:           in, the stored CRC; out, the CRC of the bytes produced.
//   input_limit:   the number of archive bytes that belong to the entry. When
//                  the stream needs more than those bytes plus the two filler
//                  bytes a complete stream may take, the entry is damaged and
//                  the call ends at once with kExpandTruncated.
// Returns 0 (complete, CRC equal), kExpandCrcMismatch, -1 (a read failed or a
// write failed or was short) or kExpandTruncated. Never reads or writes
// outside its buffers and always terminates, whatever the input bytes.
int ExpandEntry(CodecState& state, Source& archive, Sink& file,
                std::uint32_t& original_size, std::uint16_t& crc,
                std::uint64_t input_limit = kNoInputLimit);

}  // namespace kestrun::codec
