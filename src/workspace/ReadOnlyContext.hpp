// ReadOnlyContext: a read-only section, inside which every mutation of a fixture is refused.
// Sections are counted per thread (by these objects), or per Python context through a depth
// provider (sections entered with enterExternal), and every open section, however opened,
// counts in a process-wide total, so that a thread asks nothing more while none is open.
// Thread-safety: the total is atomic and the per-thread depth is the thread's own; the provider
// is set at start-up and read atomically.
// Invariant: no call takes a counter below zero: an underflow raises and leaves the counters
// as they were.
#pragma once

#include <atomic>
#include <cstdint>

namespace hvk
{

    class ReadOnlyContext
    {
    public:
        // The depth of read-only sections kept elsewhere (the current Python context's).
        using DepthProvider = unsigned (*)();

        // Opens a section on this thread.
        ReadOnlyContext();
        ReadOnlyContext(const ReadOnlyContext &) = delete;
        ReadOnlyContext &operator=(const ReadOnlyContext &) = delete;
        // Closes an open section; a failing close (on a thread that did not open it) leaves the
        // counters as they are and raises nothing.
        ~ReadOnlyContext();

        // Closes the section once; later calls do nothing. InternalException "read_only context
        // depth underflow" when this thread has no section open, and the total's underflow text
        // of exitExternal; the context stays open in both cases.
        // Requires: the thread that opened it (on another thread a section of that thread's own
        // would be closed instead).
        void close();

        // One more section counted outside this class.
        static void enterExternal();
        // One section fewer in the total; InternalException "read_only total depth underflow"
        // at 0.
        static void exitExternal();

        // Whether a mutation here must be refused: a section is open on this thread, or the
        // provider reports one for the current context. False at once while none is open.
        static bool isActive()
        {
            return s_total_depth.load() != 0 && isActiveHere();
        }
        // The sections open on this thread plus the provider's depth; 0 while none is open.
        static std::uint32_t depth();
        // Null removes the provider.
        static void setDepthProvider(DepthProvider provider);

    private:
        static bool isActiveHere();

        bool m_active = true;

        static inline thread_local int s_depth = 0;
        static inline std::atomic<std::uint64_t> s_total_depth = 0;
        static inline std::atomic<DepthProvider> s_depth_provider = nullptr;
    };

}
