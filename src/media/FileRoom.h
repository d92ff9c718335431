#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

// Disk space held for a file being written: blocks allocated past what is written so far, so
// that the end of the file always fits however full the disk gets meanwhile. A limit on the size
// of this process's files counts as a full disk too, and so does a quota. Also tells when the
// file has gone, and follows it where it was moved.
class FileRoom {
  public:
    // Takes the descriptor (open for writing) of the file at `path` and closes it when it goes.
    FileRoom(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~FileRoom();
    FileRoom(const FileRoom&) = delete;
    FileRoom& operator=(const FileRoom&) = delete;

    // Makes sure the file can grow to `size` bytes: 0, or why it cannot (ENOSPC, EDQUOT, EFBIG,
    // ...). Room is taken in large steps, so nearly every call asks nothing of the system.
    int ensure(std::int64_t size) { return size <= m_held ? 0 : grow(size); }
    // Gives back what is held beyond `end`, where the file's content ends, once nothing more is
    // written.
    void release(std::int64_t end);
    // Whether the file was removed (or its folder was) while open. A file moved meanwhile (renamed,
    // or a folder above it was) is not: it is the same file, and path() answers its new name.
    bool removed();
    // The file's name, as last looked at.
    std::string path() const;

  private:
    int grow(std::int64_t size);
    int hold(std::int64_t size);
    int pad(std::int64_t size);
    int writeZeros(std::int64_t from, std::int64_t to);

    const int m_fd;
    // The writer looks at the file from more than one thread.
    mutable std::mutex m_pathMutex;
    std::string m_path;       // guarded by m_pathMutex
    std::int64_t m_held = 0;  // the file may grow to here
    // Off where the file system cannot allocate ahead: the room is then written out as zeros
    // past the content, which the content overwrites as it comes.
    bool m_allocates = true;
    bool m_padded = false;  // zeros were written past the content
};

}  // namespace platform
