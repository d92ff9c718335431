#include "media/FileRoom.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// About three seconds of a busy picture at a time: the system is asked for room far less than
// once a second.
constexpr std::int64_t kStep = 2 * 1024 * 1024;

// A quota that runs out is a disk that is full for this user: what is still allowed is taken
// the same way.
bool isFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

bool isFile(const std::string& path, const struct stat& file) {
    struct stat named {};
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev &&
           named.st_ino == file.st_ino;
}

// The name the open file has now: Linux follows a rename of the file, and of any folder above it,
// in the descriptor's link.
std::optional<std::string> currentName(int fd) {
    std::array<char, PATH_MAX> name{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), name.data(), name.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= name.size()) {
        return std::nullopt;
    }
    return std::string(name.data(), static_cast<std::size_t>(length));
}

// NFS and FUSE keep a removed file that is still open under a hidden name of theirs, so it keeps
// its link.
bool isHiddenForRemoval(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.starts_with(".nfs") || name.starts_with(".fuse_hidden");
}

}  // namespace

FileRoom::~FileRoom() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int FileRoom::grow(std::int64_t size) {
    std::int64_t cap = std::numeric_limits<std::int64_t>::max();
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        cap = static_cast<std::int64_t>(limit.rlim_cur);
    }
    if (size > cap) {
        return EFBIG;
    }
    // Near a full disk a whole step may no longer be had; what is needed may still be.
    std::int64_t extra = std::min(kStep, cap - size);
    for (;;) {
        const int error = hold(size + extra);
        if (error == 0) {
            m_held = size + extra;
            return 0;
        }
        if (!isFull(error) || extra == 0) {
            return error;
        }
        extra = extra > kStep / 16 ? extra / 4 : 0;
    }
}

int FileRoom::hold(std::int64_t size) {
    if (m_allocates) {
        int result = 0;
        do {
            result = ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, m_held, size - m_held);
        } while (result != 0 && errno == EINTR);
        if (result == 0) {
            return 0;
        }
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            return errno;
        }
        m_allocates = false;
    }
    return pad(size);
}

// Without fallocate (NFSv3, most FUSE file systems) free space that is merely seen can be gone
// by the next write, and a write that fails loses the movie's index with it. Zeros written past
// the content take real blocks: the content and the index later overwrite them in place.
int FileRoom::pad(std::int64_t size) {
    struct stat file {};
    if (::fstat(m_fd, &file) != 0) {
        return errno;
    }
    // Below the file's end lies content already written, or zeros held before.
    const std::int64_t from = std::max(m_held, static_cast<std::int64_t>(file.st_size));
    if (from >= size) {
        return 0;
    }
    const int error = writeZeros(from, size);
    if (error != 0) {
        // The zeros of a try that failed may have no blocks behind them: they are not counted as
        // room, and a smaller try writes its own.
        [[maybe_unused]] const int cut = ::ftruncate(m_fd, from);
    }
    return error;
}

int FileRoom::writeZeros(std::int64_t from, std::int64_t to) {
    static constexpr std::array<char, 64 * 1024> zeros{};
    for (std::int64_t at = from; at < to;) {
        const auto chunk =
            static_cast<std::size_t>(std::min(static_cast<std::int64_t>(zeros.size()), to - at));
        const ssize_t written = ::pwrite(m_fd, zeros.data(), chunk, at);
        if (written < 0 && errno != EINTR) {
            return errno;
        }
        if (written == 0) {
            return ENOSPC;
        }
        if (written > 0) {
            m_padded = true;
            at += written;
        }
    }
    // NFS keeps written zeros in the client's cache until they are written back: only then does
    // the server give them blocks, or say it has none (ENOSPC, EDQUOT, EIO). Until it has, they
    // hold nothing.
    int synced = 0;
    do {
        synced = ::fdatasync(m_fd);
    } while (synced != 0 && errno == EINTR);
    return synced == 0 ? 0 : errno;
}

void FileRoom::release(std::int64_t end) {
    // Cutting the file where its content ends frees the blocks held past it. Should that fail,
    // they are only held until the file is removed: nothing written is at stake.
    struct stat file {};
    if (m_fd >= 0 && (m_held > 0 || m_padded) && ::fstat(m_fd, &file) == 0) {
        const auto size = static_cast<std::int64_t>(file.st_size);
        const std::int64_t cut = m_padded && end >= 0 ? std::min(end, size) : size;
        [[maybe_unused]] const int done = ::ftruncate(m_fd, cut);
    }
    m_held = 0;
}

bool FileRoom::removed() {
    struct stat file {};
    if (::fstat(m_fd, &file) != 0) {
        return false;
    }
    if (file.st_nlink == 0) {
        return true;
    }
    if (isFile(path(), file)) {
        return false;
    }
    // The name no longer leads to the file, which still has one: the file was moved (renamed, or
    // a folder above it was), or removed where a hidden name stands in for its link.
    const auto now = currentName(m_fd);
    if (now && file.st_nlink == 1 && isHiddenForRemoval(*now)) {
        return true;
    }
    if (now && isFile(*now, file)) {
        std::lock_guard lock(m_pathMutex);
        m_path = *now;
    }
    // A name that cannot be found is still a name: the file is kept, under the one last known.
    return false;
}

std::string FileRoom::path() const {
    std::lock_guard lock(m_pathMutex);
    return m_path;
}

}  // namespace platform
