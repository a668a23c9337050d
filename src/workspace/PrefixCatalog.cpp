/*
 * Maps prefix names to files below a root folder and collects the names found there by a recursive
 * scan. Each scan level extends the relative path that becomes the front part of the names, while
 * a set of canonical folder paths, shared by all levels, stops cycles. Lookups and deletion go to
 * the file system and do not consult the collected names.
 */
#include <workspace/PrefixCatalog.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <core/exception/ThrowIt.hpp>
#include <core/storage/CFile.hpp>
#include <core/utils/InterProcessLock.hpp>

namespace hvk
{

    namespace
    {
        bool isBlank(const std::string &text)
        {
            // Empty text counts as blank too. The unsigned char parameter keeps bytes above 127 in
            // the range isspace accepts.
            return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
        }

        std::string removeSuffix(const std::string &text, const std::string &suffix)
        {
            // The size test comes first because the subtraction would wrap for a shorter text. For
            // "x.hvk" and ".hvk" the comparison starts at 5 - 4 = 1 and "x" remains.
            if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return text.substr(0, text.size() - suffix.size());
            }
            return text;
        }
    }

    PrefixCatalog::PrefixCatalog(const std::string &root)
        : m_root(isBlank(root) ? std::filesystem::current_path() : std::filesystem::path(root))
    {
    }

    std::string PrefixCatalog::getFileName(const PrefixName &name) const
    {
        // The ending is appended to the text, so a name with a dot keeps it: "a.b" gives a.b.hvk.
        return (m_root / (name.get() + ".hvk")).string();
    }

    bool PrefixCatalog::exists(const PrefixName &name) const { return CFile::exists(getFileName(name)); }

    bool PrefixCatalog::drop(const PrefixName &name, bool if_exists)
    {
        const std::string file = getFileName(name);
        if (!CFile::exists(file)) {
            if (!if_exists) {
                THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
            }
            return false;
        }
        const std::string lock_file = file + ".lock";
        // Taken before the removal, so a lock that cannot be had throws with the prefix file still
        // in place. It is held until the function returns, after the lock file's removal.
        InterProcessLock lock(lock_file, LockFlags{});
        CFile::remove(file);
        // what another process may have made of it is its own affair; ours is given back below
        std::remove(lock_file.c_str());
        return true;
    }

    void PrefixCatalog::refresh(const NameFunction &f)
    {
        std::unordered_set<std::string> scanning;
        refresh({}, f, scanning);
    }

    void PrefixCatalog::refresh(const std::filesystem::path &relative, const NameFunction &f,
                                std::unordered_set<std::string> &scanning)
    {
        const std::filesystem::path folder = relative.empty() ? m_root : m_root / relative;
        // a directory link back into the path would be scanned without end
        const std::string key = std::filesystem::canonical(folder).string();
        if (!scanning.insert(key).second) {
            return;
        }
        for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder)) {
            const std::filesystem::path file_name = entry.path().filename();
            if (entry.is_directory()) {
                refresh(relative / file_name, f, scanning);
            } else if (entry.is_regular_file()) {
                // A file named just ".hvk" has no name left and is skipped; "x.hvk.lock" does not
                // end in the suffix and keeps its full text.
                const std::string stem = removeSuffix(file_name.string(), ".hvk");
                if (stem.empty()) {
                    continue;
                }
                std::string name = (relative / stem).string();
                if (m_names.count(name) == 0) {
                    // Called before the insertion: if f throws, the name stays unseen and the next
                    // refresh offers it again. Files "x" and "x.hvk" share one name, so f gets it
                    // once.
                    if (f) {
                        f(name);
                    }
                    m_names.insert(std::move(name));
                }
            }
        }
        // Only folders on the current path stay in the set, so a folder reached through two
        // separate links is scanned under both names.
        scanning.erase(key);
    }

    void PrefixCatalog::forAll(const NameFunction &f) const
    {
        // The order is unspecified. f must not cause a refresh of this catalog, since an insertion
        // may rehash the set and invalidate the iteration.
        for (const std::string &name : m_names) {
            f(name);
        }
    }

}
