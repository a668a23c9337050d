#include <core/storage/WriterClaim.hpp>

#include <map>
#include <mutex>
#include <utility>

#include <pthread.h>
#include <sys/stat.h>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {
        struct Registry
        {
            std::mutex m_mutex;
            // (device, inode) -> the claim that holds the file
            std::map<std::pair<std::uint64_t, std::uint64_t>, const WriterClaim *> m_claims;
        };

        Registry *s_registry = nullptr;

        void lockRegistry() { s_registry->m_mutex.lock(); }
        void unlockRegistry() { s_registry->m_mutex.unlock(); }
        // In a forked child: the parent's claims are not the child's.
        void forgetClaims()
        {
            s_registry->m_claims.clear();
            s_registry->m_mutex.unlock();
        }

        // Made on first use and never destroyed: files may still close during static destruction.
        Registry &registry()
        {
            static const bool made = [] {
                s_registry = new Registry;
                // held across a fork, so that the child finds the mutex free
                ::pthread_atfork(lockRegistry, unlockRegistry, forgetClaims);
                return true;
            }();
            static_cast<void>(made);
            return *s_registry;
        }
    }

    WriterClaim::WriterClaim(int descriptor, const std::string &path)
    {
        struct stat info;
        if (::fstat(descriptor, &info) != 0) {
            THROWF(IOException) << "Unable to open file: " << path;
        }
        m_device = info.st_dev;
        m_inode = info.st_ino;
        Registry &claims = registry();
        std::lock_guard<std::mutex> guard(claims.m_mutex);
        if (!claims.m_claims.emplace(std::pair(m_device, m_inode), this).second) {
            THROWF(InternalException) << "Failed to aquire lock of: " << path << ".lock";
        }
    }

    WriterClaim::~WriterClaim()
    {
        Registry &claims = registry();
        std::lock_guard<std::mutex> guard(claims.m_mutex);
        // a claim inherited through a fork was forgotten, and the file may be claimed anew
        const auto it = claims.m_claims.find(std::pair(m_device, m_inode));
        if (it != claims.m_claims.end() && it->second == this) {
            claims.m_claims.erase(it);
        }
    }

}
