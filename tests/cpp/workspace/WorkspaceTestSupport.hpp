// WorkspaceTest: the fixture of the workspace tests: the embedded interpreter (a read-write
// prefix takes a real lock file through fasteners) and a fresh temporary root folder per
// test, removed after it, with helpers that make and read plain files in it and that write and read
// texts of a fixture's string pool, the data the tests commit and read back.
#pragma once

#include "bindings/python/EmbeddedPython.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::test
{

    class WorkspaceTest : public EmbeddedPythonTest
    {
    protected:
        void SetUp() override
        {
            std::string dir = ::testing::TempDir() + "hvkwsXXXXXX";
            ASSERT_NE(mkdtemp(dir.data()), nullptr);
            m_root = dir;
        }

        void TearDown() override { std::filesystem::remove_all(m_root); }

        std::string path(const std::string &relative) const { return m_root + "/" + relative; }

        // A file with the text, its folders made first.
        void writeFile(const std::string &relative, const std::string &text) const
        {
            const std::filesystem::path file = path(relative);
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << text;
        }

        std::string readFile(const std::string &relative) const
        {
            std::ifstream in(path(relative), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // A workspace whose background threads are stopped, so that only the test moves the
        // states of its prefixes.
        std::unique_ptr<Workspace> makeWorkspace() const
        {
            auto workspace = std::make_unique<Workspace>(m_root);
            workspace->stopThreads();
            return workspace;
        }

    public:
        // One more reference of the text in the fixture's pool, as a mutation.
        static void addText(const swine_ptr<Fixture> &fixture, const std::string &text)
        {
            FixtureLock lock(fixture);
            lock->getStringPool().addRef(text);
        }

        // The text's reference count in the fixture's pool, 0 when it is absent.
        static std::uint32_t countOf(Fixture &fixture, const std::string &text)
        {
            const auto &map = fixture.getStringPool().getMap();
            const auto it = map.lower_bound(text);
            if (fixture.getStringPool().get(text) == 0) {
                return 0;
            }
            return (*it)->value().getRefCount();
        }

    protected:
        std::string m_root;
    };

}
