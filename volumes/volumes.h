// Volume splitting: cut any file into numbered volume files and join them.
//
// Thread contract: the caller owns the scratch buffer; two threads with two
// buffers may split and join at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrun::volumes {

constexpr std::uint32_t DEFAULT_VOLUME_SIZE = 1439232;  // 0x15F600
constexpr std::size_t kCopyBlock = 0x7000;              // 28,672 bytes

// Cuts file_path into volumes of volume_size bytes (1000 or less: the default
// size) named after the file: REPORT.DOC gives REPORT.P00, REPORT.P01, ...
// scratch holds kCopyBlock bytes. n >= 1 volumes written, 0 empty file, -1 failure.
std::int32_t Split(std::uint8_t* scratch, const char* file_path, std::uint32_t volume_size);

// Joins volumes. volume_path is either a first volume (.P00, any case), and then
// receives the rebuilt file's path (a buffer of 260 bytes), or the path of the
// file to rebuild. 1 rebuilt whole, 0 failure.
std::int32_t UnSplit(std::uint8_t* scratch, char* volume_path);

}  // namespace kestrun::volumes
