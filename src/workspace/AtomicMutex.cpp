/*
 * Gives the one recursive mutex shared by the whole process its storage.
 */
#include <workspace/AtomicMutex.hpp>

namespace hvk
{

    std::recursive_mutex AtomicMutex::m_mutex;

}
