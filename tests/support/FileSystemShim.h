#pragma once

// What the test machine's file systems cannot be made to do, played for the writer's own calls:
// a binary linked with korvane_test_fs_shim has its fallocate, pwrite and fdatasync calls pass
// through here
// (ld --wrap), from FileRoom and nothing else of ours. Inert until a Refusals scope is set.
#include <cstdint>

namespace fsshim {

struct Refusals {
    // fallocate fails with EOPNOTSUPP, as on NFSv3 and most FUSE file systems.
    bool fallocate = false;
    // A quota: a file cannot take blocks past this offset (EDQUOT); negative for none.
    std::int64_t quota = -1;
    // An NFS server with room for this many bytes of a file, which says so only when the client
    // writes them back: writes are taken, and fdatasync then fails (ENOSPC) while the file is
    // longer; negative for none.
    std::int64_t serverRoom = -1;
};

// Plays the refusals until it goes.
class Scope {
  public:
    explicit Scope(Refusals refusals);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace fsshim
