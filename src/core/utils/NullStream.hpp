// utils::NullBuffer / utils::nullStream: an output stream that discards everything, the log
// of a process timer that collects no logs. Built when the module loads; writing to it
// from several threads is harmless (nothing is kept).
#pragma once

#include <ostream>
#include <streambuf>

namespace hvk::utils
{

    class NullBuffer : public std::streambuf
    {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    };

    extern NullBuffer nullBuffer;
    extern std::ostream nullStream;

}
