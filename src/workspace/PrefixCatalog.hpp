// PrefixCatalog: the prefix files under a workspace root: maps a name to its file
// (root/name.hvk), tests and deletes files, and remembers the names it has seen in the
// folder tree. Every regular file found enters the set, whatever its ending (x.hvk gives x,
// notes.txt gives notes.txt); only names with a prefix file can be catalogued by UUID later.
// Owned by the workspace; not synchronised (used under the API mutex). The folder may change
// under it through other processes: a scan sees what the directory iterator sees.
// Invariant: the set of names only grows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

#include <workspace/PrefixName.hpp>

namespace hvk
{

    class PrefixCatalog
    {
    public:
        using NameFunction = std::function<void(const std::string &name)>;

        // The root is the text as given unless it is empty or only white space: then the
        // process's current directory.
        explicit PrefixCatalog(const std::string &root);

        const std::filesystem::path &getRoot() const { return m_root; }
        std::string getFileName(const PrefixName &name) const;
        bool exists(const PrefixName &name) const;
        // Deletes the prefix file and its lock file while holding the lock, so that a prefix
        // another process writes stays (InternalException "Failed to aquire lock of: " + file +
        // ".lock"). A missing file: false, or PrefixNotFoundException "Prefix does not exist: " +
        // name unless if_exists. The set of names is not changed.
        // Requires: this process has the file closed, and the interpreter is initialised.
        bool drop(const PrefixName &name, bool if_exists);
        // Scans the root's folder tree (directory links followed, a link back into the path
        // being scanned skipped); calls f on every name not seen before, then adds it. A root
        // that cannot be read raises the file system's error.
        void refresh(const NameFunction &f = {});
        void forAll(const NameFunction &f) const;

    private:
        void refresh(const std::filesystem::path &relative, const NameFunction &f,
                     std::unordered_set<std::string> &scanning);

        std::filesystem::path m_root;
        std::unordered_set<std::string> m_names;
    };

}
