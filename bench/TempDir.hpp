// TempDir: a temporary directory for one benchmark run, removed after it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hvk::bench
{

    // Ties a uniquely named directory to the object's lifetime and deletes it recursively, so
    // whatever uses files in it must be destroyed first.
    class TempDir
    {
    public:
        TempDir()
        {
            std::string dir = (std::filesystem::temp_directory_path() / "hvkbenchXXXXXX").string();
            // mkdtemp replaces the six X's in place, so dir holds the real name only afterwards.
            if (!mkdtemp(dir.data())) {
                std::abort();
            }
            m_dir = dir;
        }
        // A copy's destructor would remove the directory while the other still uses it.
        TempDir(const TempDir &) = delete;
        TempDir &operator=(const TempDir &) = delete;
        ~TempDir() { std::filesystem::remove_all(m_dir); }

        const std::string &root() const { return m_dir; }
        std::string path(const std::string &name) const { return m_dir + "/" + name; }

    private:
        std::string m_dir;
    };

}
