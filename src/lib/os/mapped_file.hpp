#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// A regular file mapped read-only into memory, for scanning a large file where the page cache
// holds it without copying it.
//
// Contract:
// - At most one MappedFile lives in a process at a time: open() gives nullptr while another is
//   alive (the caller then reads the file another way). The SIGBUS handler below serves that
//   one mapping only.
// - While it lives, a SIGBUS raised by a read inside the mapping (the file was truncated in
//   place by another program, and the read went past its new end) does not end the process:
//   that page reads as zeros from then on and intact() turns false. A SIGBUS anywhere else
//   takes the default action. The handler that was installed before is put back when the
//   MappedFile goes.
// - Whatever was read through text() counts only if intact() is still true after the reading.
// - For one thread: the mapping and its views are not shared between threads.
class MappedFile {
 public:
  // nullptr when `path` does not open (it is opened non-blocking, so a FIFO never blocks), is not
  // a regular file, is empty or larger than `max_size`, does not map, or another MappedFile lives.
  static std::shared_ptr<const MappedFile> open(const std::string& path, uint64_t max_size);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view text() const { return {m_data, m_size}; }
  // The file's owner and mode when it was mapped.
  uint32_t owner() const { return m_owner; }
  uint32_t mode() const { return m_mode; }

  // False once a read reached past the file's end since it was mapped.
  bool intact() const;

 private:
  MappedFile(const char* data, size_t size, uint32_t owner, uint32_t mode)
      : m_data(data), m_size(size), m_owner(owner), m_mode(mode) {}

  const char* m_data;
  size_t m_size;
  uint32_t m_owner;
  uint32_t m_mode;
};

}  // namespace velmora
