// WorkspaceTest: the fixture of the workspace tests: the embedded interpreter (a read-write
// prefix takes a real lock file through fasteners) and a fresh temporary root folder per
// test, removed after it, with helpers that make plain files in it.
#pragma once

#include "bindings/python/EmbeddedPython.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

        std::string m_root;
    };

}
