/*
 * Gives a storage file positioned reads and writes that repeat the system call until the whole
 * range is done, keeping its size, last position and counters up to date under one mutex. Opening
 * goes in a fixed order of stream, claim, lock and size; close gives back the stream first, then
 * the lock, then the claim. The sizes recorded by write and truncate decide whether sync may use
 * fdatasync. The static helpers work on paths alone, and the file must exist before the
 * constructor can open it.
 */
#include <core/storage/CFile.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    // Neither mode creates or cuts a file, so a missing path fails here.
    std::FILE *openFile(const std::string &path, AccessType access_type)
    {
        std::FILE *file = std::fopen(path.c_str(), access_type == AccessType::READ_ONLY ? "rb" : "r+b");
        if (!file) {
            THROWF(IOException) << "Unable to open file: " << path;
        }
        return file;
    }

    // Takes the stream's end position as the size, then seeks to offset. Moving the stream does
    // not disturb CFile::read and write, which pass their own offsets to the system.
    std::uint64_t getFileSize(std::FILE *file, std::uint64_t offset)
    {
        if (std::fseek(file, 0, SEEK_END) != 0) {
            THROWF(IOException) << "CFile::getFileSize: fseek failed";
        }
        const long end = std::ftell(file);
        if (end < 0 || std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
            THROWF(IOException) << "CFile::getFileSize: fseek failed";
        }
        return static_cast<std::uint64_t>(end);
    }

    // A failed lookup, such as a missing path, throws std::filesystem::filesystem_error, not
    // IOException.
    std::uint64_t getLastModifiedTime(const std::string &path)
    {
        return static_cast<std::uint64_t>(std::filesystem::last_write_time(path).time_since_epoch().count());
    }

    // The open uses m_path because path has already been moved from; this relies on m_path being
    // declared before m_file.
    CFile::CFile(std::string path, AccessType access_type, const LockFlags &lock_flags)
        : m_path(std::move(path)), m_access_type(access_type), m_file(openFile(m_path, access_type))
    {
        try {
            if (access_type != AccessType::READ_ONLY) {
                // claimed first: a second lock of this process would take the lock file again,
                // and give it away when it goes
                m_claim.emplace(fileno(m_file), m_path);
                if (!lock_flags.skip_lock) {
                    m_lock = std::make_unique<InterProcessLock>(m_path + ".lock", lock_flags);
                }
            }
            // measured under the lock: a creator holding it may still be writing
            m_size = getFileSize(m_file, 0);
        } catch (...) {
            // The destructor does not run when a constructor throws, so the stream is closed here;
            // a lock and claim already taken are released after it, as the members unwind.
            std::fclose(m_file);
            throw;
        }
    }

    CFile::CFile(std::string path, AccessType access_type)
        : CFile(std::move(path), access_type, LockFlags{.skip_lock = true})
    {
    }

    CFile::~CFile()
    {
        if (m_file) {
            std::lock_guard<std::mutex> guard(m_mutex);
            std::fclose(m_file);
        }
    }

    // A pread may return fewer bytes than asked, so the loop goes on from done. A count of zero is
    // the end of the file and an error here: the buffer may then be partly filled, while the
    // counters and m_pos stay as they were.
    void CFile::read(std::uint64_t offset, std::uint64_t size, void *buffer) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto *bytes = static_cast<std::uint8_t *>(buffer);
        for (std::uint64_t done = 0; done < size;) {
            const ssize_t count = ::pread(fileno(m_file), bytes + done, size - done, static_cast<off_t>(offset + done));
            if (count <= 0) {
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                THROWF(IOException) << "CFile::read: fread failed";
            }
            done += static_cast<std::uint64_t>(count);
        }
        // After 100 bytes read at 0, m_pos is 100: a read at 100 is sequential, one at 50 is
        // random. Writes move the same m_pos.
        if (offset != m_pos) {
            ++m_rand_reads;
        }
        m_pos = offset + size;
        m_bytes_read += size;
    }

    void CFile::write(std::uint64_t offset, std::uint64_t size, const void *data)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::uint64_t passed = size;
        if (s_observer) [[unlikely]] {
            passed = s_observer->onWrite(*this, offset, size, data);
        }
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        for (std::uint64_t done = 0; done < passed;) {
            const ssize_t count = ::pwrite(fileno(m_file), bytes + done, passed - done, static_cast<off_t>(offset + done));
            // With m_size 100, a write of 50 bytes at 80 that fails after 30 leaves m_size at 110.
            if (count <= 0) {
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                // what reached the file counts for the size
                m_size = std::max(m_size, offset + done);
                THROWF(IOException) << "CFile::write: fwrite failed";
            }
            done += static_cast<std::uint64_t>(count);
        }
        // The shortened write has already been handed to the system; crash does not return, so the
        // bookkeeping below is skipped.
        if (passed < size) [[unlikely]] {
            s_observer->crash();
        }
        if (offset != m_pos) {
            ++m_rand_writes;
        }
        m_pos = offset + size;
        m_size = std::max(m_size, m_pos);
        m_bytes_written += size;
    }

    // The first syncData goes through fsync, since m_synced_size starts at a value no real size
    // has. After a sync at 4096 bytes, overwriting in place allows fdatasync, while growing to
    // 8192 calls for fsync again.
    void CFile::sync(bool data_only) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_access_type == AccessType::READ_ONLY) {
            errno = EBADF;
            // Copied before the message is built, as calls made while building it may change
            // errno.
            const int error = errno;
            THROWF(IOException) << "Commit failed! errno=" << error << " (" << std::strerror(error) << ")\n";
        }
        // a size changed since the last sync is metadata that fsync keeps for certain
        const int result = data_only && m_size == m_synced_size ? ::fdatasync(fileno(m_file)) : ::fsync(fileno(m_file));
        if (result != 0) {
            THROWF(IOException) << "CFile::fsync: failed to sync file " << m_path;
        }
        // Set only after success, so a failed sync does not make a changed size look synced.
        m_synced_size = m_size;
        if (s_observer) [[unlikely]] {
            s_observer->onSync(*this);
        }
    }

    void CFile::fsync() const { sync(false); }

    void CFile::syncData() const { sync(true); }

    void CFile::close()
    {
        if (m_file) {
            std::FILE *file = m_file;
            // Cleared before fclose because the stream is gone even when fclose fails; neither a
            // second close nor the destructor may close it again.
            m_file = nullptr;
            if (std::fclose(file) != 0) {
                m_lock.reset();
                m_claim.reset();
                THROWF(IOException) << "CFile::close: failed to close file " << m_path;
            }
        }
        m_lock.reset();
        m_claim.reset();
    }

    // Notices shrinking as well as growth. After close it returns false without touching the
    // stream.
    bool CFile::refresh()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_access_type != AccessType::READ_ONLY || !m_file) {
            return false;
        }
        const std::uint64_t size = getFileSize(m_file, 0);
        if (size == m_size) {
            return false;
        }
        m_size = size;
        return true;
    }

    // Resetting m_synced_size matters when the size comes back: synced at 200, cut to 100 and
    // written up to 200 again, the file would otherwise look unchanged and get only fdatasync.
    void CFile::truncate(std::uint64_t size)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (::ftruncate(fileno(m_file), static_cast<off_t>(size)) != 0) {
            THROWF(IOException) << "CFile::truncate: failed to truncate file " << m_path;
        }
        m_size = size;
        // the next sync keeps the new size whatever it is
        m_synced_size = ~std::uint64_t(0);
    }

    // Looks the path up afresh rather than asking the open descriptor. Without hvk:: the name
    // would find this member instead of the free function.
    std::uint64_t CFile::getLastModifiedTime() const { return hvk::getLastModifiedTime(m_path); }

    std::pair<std::uint64_t, std::uint64_t> CFile::getRandOps() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return {m_rand_reads, m_rand_writes};
    }

    std::pair<std::uint64_t, std::uint64_t> CFile::getIOBytes() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return {m_bytes_read, m_bytes_written};
    }

    std::uint64_t CFile::size() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_size;
    }

    void CFile::create(const std::string &path, const std::vector<char> &initial, bool create_directories,
                       bool exclusive)
    {
        if (create_directories) {
            const std::filesystem::path parent = std::filesystem::path(path).parent_path();
            // A bare file name has an empty parent path, and there is no directory to make.
            if (!parent.empty()) {
                std::filesystem::create_directories(parent);
            }
        }
        std::FILE *file = nullptr;
        if (exclusive) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST) {
                THROWF(IOException) << "File already exists: " << path;
            }
            if (fd >= 0 && !(file = ::fdopen(fd, "ab"))) {
                ::close(fd);
            }
        } else {
            // Append mode creates a missing file but keeps existing content, which the size test
            // below needs to see. An existing empty file passes that test and is filled.
            file = std::fopen(path.c_str(), "ab+");
        }
        if (!file) {
            THROWF(IOException) << "Unable to create file: " << path;
        }
        struct Closer
        {
            std::FILE *m_file;
            ~Closer() { std::fclose(m_file); }
        } closer{file};
        if (!exclusive && (std::fseek(file, 0, SEEK_END) != 0 || std::ftell(file) != 0)) {
            THROWF(IOException) << "File already exists: " << path;
        }
        // Written as a single item, so a result of 1 means all the bytes were taken; empty input
        // would return 0 and is skipped. The fflush brings out write errors here, since Closer
        // ignores the result of fclose.
        if (!initial.empty() && (std::fwrite(initial.data(), initial.size(), 1, file) != 1 || std::fflush(file) != 0)) {
            if (exclusive) {
                // made by this call
                std::remove(path.c_str());
            }
            THROWF(IOException) << "File write failed: " << path;
        }
    }

    // True for a directory as well; a failed stat gives false whatever the cause, including a lack
    // of permission.
    bool CFile::exists(const std::string &path)
    {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    }

    void CFile::remove(const std::string &path)
    {
        if (std::remove(path.c_str()) != 0) {
            THROWF(IOException) << "CFile::remove: unable to remove file " << path;
        }
    }

    void CFile::syncDirectory(const std::string &path)
    {
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (parent.empty()) {
            parent = ".";
        }
        const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The result is kept so that the descriptor is closed before the throw.
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!synced) {
            THROWF(IOException) << "CFile::syncDirectory: failed to sync directory of " << path;
        }
    }

}
