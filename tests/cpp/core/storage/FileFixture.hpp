// FileFixture: a fresh temporary directory per test, removed after it, with helpers that read
// and patch raw file bytes behind the storage's back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hvk::testing
{

    using Bytes = std::vector<std::uint8_t>;

    class FileFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // mkdtemp needs the six trailing X characters and replaces them in place, so it gets
            // the string's own writable buffer.
            std::string dir = ::testing::TempDir() + "hvkXXXXXX";
            ASSERT_NE(mkdtemp(dir.data()), nullptr);
            m_dir = dir;
        }

        void TearDown() override { std::filesystem::remove_all(m_dir); }

        // The default name is shared by the helpers, so a test that reopens path() gets the file
        // emptyFile() made.
        std::string path(const std::string &name = "prefix.hvk") const { return m_dir + "/" + name; }

        // A new empty file.
        std::string emptyFile(const std::string &name = "prefix.hvk") const
        {
            std::ofstream(path(name), std::ios::binary).flush();
            return path(name);
        }

        // A file that can't be opened gives an empty result, not an error.
        static Bytes readFile(const std::string &file)
        {
            std::ifstream in(file, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), {});
        }

        static void writeFile(const std::string &file, const Bytes &bytes)
        {
            // Truncation drops the old content, so the file ends up exactly as long as the bytes
            // given.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }

        // Overwrites bytes at the offset, in place.
        static void patchFile(const std::string &file, std::uint64_t offset, const Bytes &bytes)
        {
            // The "r+b" mode neither truncates nor creates: the bytes around the patch survive,
            // and a missing file fails the check below. That failure returns from this helper
            // alone, and the calling test goes on.
            std::FILE *f = std::fopen(file.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, static_cast<long>(offset), SEEK_SET);
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }

        std::string m_dir;
    };

}
