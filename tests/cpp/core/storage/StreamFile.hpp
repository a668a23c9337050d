// StreamFile: a prefix-like file for stream tests: one read-write CFile whose streams share a
// tail function (the furthest end of any of them), as the storage's streams do.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <core/storage/BlockIOStream.hpp>
#include <core/storage/CFile.hpp>

namespace hvk::testing
{

    class StreamFile
    {
    public:
        explicit StreamFile(const std::string &path, AccessType access = AccessType::READ_WRITE)
            : m_file(std::make_unique<CFile>(path, access))
        {
        }

        CFile &file() { return *m_file; }

        // New blocks of any registered writer go past the end of all of them.
        BlockIOStream::TailFunction tail()
        {
            return [this] {
                std::uint64_t end = m_reserved;
                for (const BlockIOStream *stream : m_streams) {
                    end = std::max(end, stream->tail());
                }
                return end;
            };
        }

        // Registers a writer (at its end) with the tail function.
        template <typename S> S &add(std::unique_ptr<S> &stream)
        {
            m_streams.push_back(stream.get());
            return *stream;
        }

        // Space before this offset is never handed out.
        void reserve(std::uint64_t end) { m_reserved = end; }

    private:
        std::unique_ptr<CFile> m_file;
        std::vector<const BlockIOStream *> m_streams;
        std::uint64_t m_reserved = 0;
    };

}
