/*
 * Feeds the system's random device to the seeding template.
 */
#include "uuid.hpp"

namespace hvk
{

    std::uint64_t make_UUID()
    {
        std::random_device device("/dev/urandom");
        return make_UUID(device);
    }

}
