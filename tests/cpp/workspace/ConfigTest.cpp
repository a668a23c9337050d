#include "bindings/python/EmbeddedPython.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/Exceptions.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/Config.hpp>

namespace hvk
{

    using testing::expectError;

    class ConfigTest : public test::EmbeddedPythonTest
    {
    protected:
        // The dictionary a Python expression evaluates to, held by a Config.
        static std::unique_ptr<Config> configOf(const char *expression)
        {
            python::GIL_Lock gil;
            PyObject *main = PyImport_AddModule("__main__");
            PyObject *globals = PyModule_GetDict(main);
            PyObject *dict = PyRun_String(expression, Py_eval_input, globals, globals);
            EXPECT_NE(dict, nullptr) << expression;
            auto config = std::make_unique<Config>(dict);
            Py_XDECREF(dict);
            return config;
        }
    };

    TEST_F(ConfigTest, KeysAreReadByType)
    {
        const auto config =
            configOf("{'l': -5, 'u': 2**64 - 1, 'i': 2**32 - 1, 'w': 2**32 + 5, 'b': True, 's': 'text', 'f': 1.5}");
        PyObject *dict = config->getRawConfig();
        EXPECT_EQ(get<long>(dict, "l"), -5);
        EXPECT_EQ(get<unsigned long long>(dict, "u"), 18446744073709551615ull);
        EXPECT_EQ(get<unsigned int>(dict, "i"), 4294967295u);
        EXPECT_EQ(get<unsigned int>(dict, "w"), 5u) << "the low 32 bits";
        EXPECT_EQ(get<bool>(dict, "b"), true);
        EXPECT_EQ(get<std::string>(dict, "s"), "text");
        EXPECT_EQ(get<long>(dict, "absent"), std::nullopt);
        EXPECT_EQ(get<std::string>(dict, "absent"), std::nullopt);
        EXPECT_TRUE(config->hasKey("f"));
        EXPECT_FALSE(config->hasKey("absent"));

        using Read = void (*)(PyObject *, const std::string &);
        const Read as_long = [](PyObject *d, const std::string &k) { get<long>(d, k); };
        const Read as_unsigned_long_long = [](PyObject *d, const std::string &k) { get<unsigned long long>(d, k); };
        const Read as_unsigned_int = [](PyObject *d, const std::string &k) { get<unsigned int>(d, k); };
        const Read as_bool = [](PyObject *d, const std::string &k) { get<bool>(d, k); };
        const Read as_string = [](PyObject *d, const std::string &k) { get<std::string>(d, k); };
        const struct
        {
            Read read;
            const char *key;
            const char *message;
        } refused[] = {
            {as_long, "s", "Invalid type of: s. Integer expected but got: str"},
            {as_unsigned_long_long, "f", "Invalid type of: f. Integer expected but got: float"},
            {as_bool, "l", "Invalid type of: l. Boolean expected"},
            {as_string, "b", "Invalid type of: b. String expected"},
            // values the type cannot hold are not wrapped
            {as_unsigned_long_long, "l", "Invalid value of: l. Integer out of range"},
            {as_unsigned_int, "l", "Invalid value of: l. Integer out of range"},
            {as_long, "u", "Invalid value of: u. Integer out of range"},
        };
        for (const auto &r : refused) {
            SCOPED_TRACE(r.message);
            expectError<InputException>([&] { r.read(dict, r.key); }, r.message);
            EXPECT_FALSE(errorIsSet());
        }
        const auto list = configOf("[('l', 1)]");
        expectError<InputException>([&] { get<long>(list->getRawConfig(), "l"); },
                                    "Invalid type of object. Dictionary expected");
    }

    TEST_F(ConfigTest, ANullDictionaryHasNoKeys)
    {
        const Config config(nullptr);
        EXPECT_EQ(config.getRawConfig(), nullptr);
        EXPECT_FALSE(config.hasKey("autocommit"));
        EXPECT_EQ(get<bool>(nullptr, "autocommit"), std::nullopt);
        const LockFlags flags = getLockFlags(config);
        EXPECT_FALSE(flags.blocking || flags.relock_on_removed_lock || flags.force_unlock || flags.skip_lock);
        EXPECT_EQ(flags.timeout, 0);
    }

    TEST_F(ConfigTest, LockFlagsComeFromTheirKeys)
    {
        for (const char *empty : {"{}", "{'blocking': False}"}) {
            const LockFlags flags = getLockFlags(*configOf(empty));
            EXPECT_FALSE(flags.blocking || flags.relock_on_removed_lock || flags.force_unlock || flags.skip_lock);
            EXPECT_EQ(flags.timeout, 0);
        }
        const LockFlags all = getLockFlags(
            *configOf("{'blocking': True, 'timeout': 30, 'relock_on_removed_lock': True, 'force_unlock': True}"));
        EXPECT_TRUE(all.blocking && all.relock_on_removed_lock && all.force_unlock);
        EXPECT_FALSE(all.skip_lock);
        EXPECT_EQ(all.timeout, 30);
        EXPECT_EQ(getLockFlags(*configOf("{'timeout': 2**40}")).timeout, 2147483647) << "clamped, not wrapped";
        EXPECT_EQ(getLockFlags(*configOf("{'timeout': -2**40}")).timeout, -2147483648);
        expectError<InputException>([] { getLockFlags(*configOf("{'blocking': 1}")); },
                                    "Invalid type of: blocking. Boolean expected");
    }

    // A workspace that outlives the interpreter must not touch it.
    TEST_F(ConfigTest, TheDictionaryIsForgottenOnceTheInterpreterIsGone)
    {
        const int status = runForked([] {
            auto config = configOf("{'a': 1}");
            Py_FinalizeEx();
            config.reset();
            return 0;
        });
        EXPECT_EQ(status, 0);
    }

}
