/*
 * Plays file-system refusals for the calls ld --wrap routes here: each wrapper either fails with
 * the errno a real file system would give or hands the call to its __real_ counterpart. A Scope
 * sets three atomic settings when made and puts back their inert values when destroyed. Every
 * wrapper reads them afresh on each call, so refusals hold just while a scope lives.
 */
#include "FileSystemShim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
ssize_t __real_pwrite(int fd, const void* data, size_t size, off_t offset);
int __real_fdatasync(int fd);
int __wrap_fallocate(int fd, int mode, off_t offset, off_t length);
ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset);
int __wrap_fdatasync(int fd);
}

namespace fsshim {

namespace {

// -1 is the inert value the destructor restores; the wrappers treat any negative limit as none.
std::atomic<bool> refuseFallocate{false};
std::atomic<std::int64_t> quota{-1};
std::atomic<std::int64_t> serverRoom{-1};

}  // namespace

Scope::Scope(Refusals refusals) {
    refuseFallocate = refusals.fallocate;
    quota = refusals.quota;
    serverRoom = refusals.serverRoom;
}

Scope::~Scope() {
    refuseFallocate = false;
    quota = -1;
    serverRoom = -1;
}

}  // namespace fsshim

int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
    if (fsshim::refuseFallocate) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // The whole range must end within the quota: with quota 4096, offset 0 and length 4096 pass,
    // and length 4097 fails.
    if (const std::int64_t limit = fsshim::quota; limit >= 0 && offset + length > limit) {
        errno = EDQUOT;
        return -1;
    }
    return __real_fallocate(fd, mode, offset, length);
}

// Past the quota a write takes what still fits, as the kernel's does, then fails.
ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (const std::int64_t limit = fsshim::quota; limit >= 0) {
        if (offset >= limit) {
            errno = EDQUOT;
            return -1;
        }
        // With quota 1000, a 300-byte write at offset 800 is cut to 200 bytes and returns 200; the
        // next call, at 1000, fails.
        size = static_cast<size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(size), limit - offset));
    }
    return __real_pwrite(fd, data, size, offset);
}

// What the server refused comes back at the next flush, as NFS reports a failed write-back.
int __wrap_fdatasync(int fd) {
    struct stat file {};
    // Judged by the file's current length, not by this flush: with room 100, a 150-byte file fails
    // every fdatasync until it is cut back to 100 or less, and a failed fstat lets the flush
    // through.
    if (const std::int64_t room = fsshim::serverRoom;
        room >= 0 && ::fstat(fd, &file) == 0 && file.st_size > room) {
        errno = ENOSPC;
        return -1;
    }
    return __real_fdatasync(fd);
}
