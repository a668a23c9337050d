// CFile: the one open file behind a prefix storage, opened as a C stdio stream and read and
// written by position on its descriptor (pread, pwrite): nothing is buffered in the process, so
// a read sees every write made before it, of this process or another, and a write needs no
// seek. Also a known size, durable sync, I/O counters (an access that does not start where the
// last one ended counts as random) and, for a read-write file, this process's claim to be its
// one writer (WriterClaim) and the inter-process lock on path + ".lock".
// Thread-safety: read, write, the syncs and refresh hold the file's mutex, so several threads
// may read at once; the constructors and close take none (the owner calls them alone).
// Invariant: the size field is the file's size as this process wrote it (a read-only file's as
// last measured).
// The observer is a test-only hook (crash harness); unset, it costs one predictable branch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <core/memory/AccessOptions.hpp>
#include <core/storage/WriterClaim.hpp>
#include <core/utils/InterProcessLock.hpp>

namespace hvk
{

    // Mode "rb" for read-only, "r+b" otherwise; IOException "Unable to open file: " + path.
    std::FILE *openFile(const std::string &path, AccessType access_type);
    // The size of the file; the stream is left at the absolute offset.
    // IOException "CFile::getFileSize: fseek failed".
    std::uint64_t getFileSize(std::FILE *file, std::uint64_t offset);
    // The file system's last-write time of the path, in the file clock's ticks (low 64 bits).
    std::uint64_t getLastModifiedTime(const std::string &path);

    class CFile
    {
    public:
        // Sees every write and sync of every file of the process (crash tests).
        class Observer
        {
        public:
            virtual ~Observer() = default;
            // The bytes of the write that reach the file; fewer than size: those bytes are
            // handed to the system, then crash() ends the process.
            virtual std::uint64_t onWrite(const CFile &file, std::uint64_t offset, std::uint64_t size,
                                          const void *data) = 0;
            // After the system sync of the file succeeded.
            virtual void onSync(const CFile &file) = 0;
            [[noreturn]] virtual void crash() = 0;
        };

        // A read-write file is claimed, then locks path + ".lock" unless lock_flags.skip_lock.
        // InternalException "Failed to aquire lock of: " + path + ".lock" when this process
        // writes the file already (under any path), or from the lock.
        // Requires (with a lock): the interpreter is initialised.
        CFile(std::string path, AccessType access_type, const LockFlags &lock_flags);
        // Without a lock file (a read-write file is still claimed).
        CFile(std::string path, AccessType access_type);
        // Flushes pending writes (errors are dropped) and closes.
        ~CFile();
        CFile(const CFile &) = delete;
        CFile &operator=(const CFile &) = delete;

        // IOException "CFile::read: fread failed" when the bytes are not all there.
        void read(std::uint64_t offset, std::uint64_t size, void *buffer) const;
        // IOException "CFile::write: fwrite failed".
        void write(std::uint64_t offset, std::uint64_t size, const void *data);
        // Writes reach the system as they are made: nothing to hand over.
        void flush() const {}
        // Syncs data and metadata to disk. Read-only: IOException "Commit failed! errno=..."; a
        // failed sync: IOException "CFile::fsync: failed to sync file " + path.
        void fsync() const;
        // The same through fdatasync while the file's size is as the last sync left it, else
        // through fsync: fdatasync keeps the data and what reading it back needs (allocation),
        // leaving out only the times.
        void syncData() const;
        // Closes the stream, then gives the lock and the claim back; closing twice is harmless.
        // IOException "CFile::close: failed to close file " + path.
        void close();
        // Read-only: measures the size again; true when it changed. Always false read-write.
        bool refresh();
        // Cuts the file to the size. IOException "CFile::truncate: failed to truncate file " + path.
        void truncate(std::uint64_t size);

        std::uint64_t getLastModifiedTime() const;
        // (random reads, random writes)
        std::pair<std::uint64_t, std::uint64_t> getRandOps() const;
        // (bytes read, bytes written)
        std::pair<std::uint64_t, std::uint64_t> getIOBytes() const;
        std::uint64_t size() const;
        const std::string &getPath() const { return m_path; }
        AccessType getAccessType() const { return m_access_type; }

        // Creates the file with its first bytes, making missing parent directories when asked.
        // IOException "File already exists: " + path for a file with content, or with exclusive
        // for any file at the path (made with O_CREAT|O_EXCL, so of two creators one fails); an
        // existing file is left as it was. "File write failed: " + path (an exclusive create
        // removes its file), "Unable to create file: " + path.
        static void create(const std::string &path, const std::vector<char> &initial, bool create_directories,
                           bool exclusive = false);
        static bool exists(const std::string &path);
        // IOException "CFile::remove: unable to remove file " + path.
        static void remove(const std::string &path);
        // Syncs the directory that holds the path, so a new entry survives a crash.
        // IOException "CFile::syncDirectory: failed to sync directory of " + path.
        static void syncDirectory(const std::string &path);

        static void setObserver(Observer *observer) { s_observer = observer; }

    private:
        void sync(bool data_only) const;

        static inline Observer *s_observer = nullptr;

        const std::string m_path;
        const AccessType m_access_type;
        std::FILE *m_file = nullptr;
        // where the last read or write ended: an access elsewhere counts as random
        mutable std::uint64_t m_pos = 0;
        std::uint64_t m_size = 0;
        // the size at the last sync; none before the first
        mutable std::uint64_t m_synced_size = ~std::uint64_t(0);
        mutable std::uint64_t m_rand_reads = 0;
        std::uint64_t m_rand_writes = 0;
        mutable std::uint64_t m_bytes_read = 0;
        std::uint64_t m_bytes_written = 0;
        // declared before the lock, so that it is given back after it
        std::optional<WriterClaim> m_claim;
        std::unique_ptr<InterProcessLock> m_lock;
        mutable std::mutex m_mutex;
    };

}
