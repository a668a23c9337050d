/*
 * Holds the configuration dictionary for its owner and turns the lock settings in it into
 * LockFlags. A null dictionary is accepted throughout and yields the defaults.
 */
#include <workspace/Config.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace hvk
{

    using python::PyToolkit;

    Config::Config(PyObject *dict) : m_dict(dict)
    {
        if (m_dict) {
            auto gil = PyToolkit::ensureLocked();
            Py_INCREF(m_dict);
        }
    }

    Config::~Config()
    {
        // The validity test has to come before ensureLocked, which needs a working interpreter.
        if (m_dict && PyToolkit::isValid()) {
            auto gil = PyToolkit::ensureLocked();
            Py_DECREF(m_dict);
        }
    }

    bool Config::hasKey(const std::string &key) const { return PyToolkit::hasKey(m_dict, key); }

    LockFlags getLockFlags(const Config &config)
    {
        PyObject *dict = config.getRawConfig();
        const long timeout = get<long>(dict, "timeout").value_or(0);
        const long low = std::numeric_limits<std::int32_t>::min();
        const long high = std::numeric_limits<std::int32_t>::max();
        // Clamping keeps a large timeout from wrapping in the cast: where long has 64 bits,
        // 3000000000 becomes 2147483647 instead of a negative number.
        return LockFlags{.blocking = get<bool>(dict, "blocking").value_or(false),
                         .timeout = static_cast<std::int32_t>(std::clamp(timeout, low, high)),
                         .relock_on_removed_lock = get<bool>(dict, "relock_on_removed_lock").value_or(false),
                         .force_unlock = get<bool>(dict, "force_unlock").value_or(false)};
    }

}
