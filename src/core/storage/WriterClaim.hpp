// WriterClaim: this process's claim to be the one writer of a file. Claims sit in a
// process-wide registry keyed by the file's device and inode, so a second writer is refused
// whatever path names the file; the lock file keeps out other processes only. A forked child
// starts with no claims: it is another process, which the lock file keeps out.
// Thread-safe: the registry has one mutex. A claim is owned by one file object.
// Invariant: a file has at most one claim, registered from the claim's constructor to its
// destructor (a forked child forgets those of its parent).
#pragma once

#include <cstdint>
#include <string>

namespace hvk
{

    class WriterClaim
    {
    public:
        // Claims the file open at the descriptor, named path. InternalException "Failed to aquire
        // lock of: " + path + ".lock" when the file is claimed already; IOException "Unable to
        // open file: " + path when it cannot be stat'ed.
        WriterClaim(int descriptor, const std::string &path);
        ~WriterClaim();
        WriterClaim(const WriterClaim &) = delete;
        WriterClaim &operator=(const WriterClaim &) = delete;

    private:
        std::uint64_t m_device = 0;
        std::uint64_t m_inode = 0;
    };

}
