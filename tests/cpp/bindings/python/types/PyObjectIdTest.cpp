/*
 * Runs Python scripts against halvek.ObjectId to fix its ordering, pickling, text form and
 * argument checks. The suite setup registers the module once, and the scripts then import it by
 * name. Expected results come from plain tuples of the same three fields, or from the C++ ObjectId
 * for the text.
 */
#include "bindings/python/EmbeddedPython.hpp"

#include <string>

#include <bindings/python/Module.hpp>
#include <bindings/python/types/PyObjectId.hpp>
#include <bindings/python/Types.hpp>

#include "bindings/python/FrameSupport.hpp"

namespace hvk::python
{

    class PyObjectIdTest : public test::EmbeddedPythonTest
    {
    protected:
        // The module made as an import makes it, so that pickling finds halvek.ObjectId.
        static void SetUpTestSuite()
        {
            // The base setup comes first, since the GIL and the module need a running interpreter.
            EmbeddedPythonTest::SetUpTestSuite();
            GIL_Lock gil;
            shared_py_object module(createModule(staticTypes()));
            ASSERT_TRUE(module) << test::takePyError().m_text;
            // The modules dictionary takes its own reference, so the module stays importable after
            // the local pointer is gone.
            ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), "halvek", module.get()), 0);
        }
    };

    TEST_F(PyObjectIdTest, ordersByUuidAddressAndClass)
    {
        // Comparing with "is" demands real True and False objects. The fields with 2**64 - 1 would
        // sort below the others if they were compared as signed numbers. The class 256 + 3 = 259
        // keeps only its low byte, 3.
        EXPECT_TRUE(runPython(R"(
import halvek, itertools, operator
O = halvek.ObjectId
assert O(1, 2, 3) == O(1, 2, 3) < O(1, 3, 0)
fields = [(1, 2, 3), (1, 2, 4), (1, 3, 0), (2, 0, 0), (2**64 - 1, 2**64 - 1, 255), (0, 0, 0)]
ops = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
for a, b, op in itertools.product(fields, fields, ops):
    assert op(O(*a), O(*b)) is op(a, b), (a, b, op)
# the class is its low byte
assert O(1, 2, 256 + 3) == O(1, 2, 3)
)"));
    }

    TEST_F(PyObjectIdTest, picklesToAnEqualId)
    {
        // Pickle stores the class by module and name and looks it up again on loading, hence the
        // registered module. Every protocol is tried, from 0 up to the highest.
        EXPECT_TRUE(runPython(R"(
import halvek, pickle
for fields in [(1, 2, 3), (2**64 - 1, 2**64 - 1, 255), (0, 0, 0)]:
    x = halvek.ObjectId(*fields)
    assert x.__reduce__() == (halvek.ObjectId, fields)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        y = pickle.loads(pickle.dumps(x, protocol))
        assert type(y) is halvek.ObjectId and y == x, (fields, protocol)
)"));
    }

    // The repr is the id text the core writes.
    TEST_F(PyObjectIdTest, reprIsTheBase32Text)
    {
        const object_model::ObjectId id{0x0123456789ABCDEFull, UniqueAddress::fromValue(123456789),
                                        object_model::StorageClass(13)};
        char text[object_model::ObjectId::TEXT_CAPACITY];
        id.toBase32(text);
        // The expected text is pasted into the script between single quotes, which the base32
        // alphabet does not contain.
        const std::string source = std::string("import halvek, re\n") +
                                   "r = repr(halvek.ObjectId(0x0123456789ABCDEF, 123456789, 13))\n"
                                   "assert r == '" +
                                   text + "', r\nassert re.fullmatch('[A-Z2-7]+', r), r\n";
        EXPECT_TRUE(runPython(source.c_str()));
    }

    // A value that does not convert fails the construction with its own error.
    TEST_F(PyObjectIdTest, badArgumentsRaise)
    {
        // A class above 255 is cut to its low byte, yet a negative one raises. In "other < O(...)"
        // the left operand does not know the type, so Python turns to ObjectId's reflected
        // comparison, which must raise as well.
        EXPECT_TRUE(runPython(R"(
import halvek
O = halvek.ObjectId
cases = [
    ((1, -1, 3), OverflowError),
    ((-1, 2, 3), OverflowError),
    ((2**64, 2, 3), OverflowError),
    ((1, 2, -3), OverflowError),
    (("1", 2, 3), TypeError),
    ((1, 2.0, 3), TypeError),
    ((1, 2), TypeError),
    ((1, 2, 3, 4), TypeError),
]
for args, error in cases:
    try:
        O(*args)
    except error:
        pass
    else:
        raise AssertionError(args)
for other in (1, None, (1, 2, 3)):
    for compare in (lambda: O(1, 2, 3) == other, lambda: other < O(1, 2, 3)):
        try:
            compare()
        except TypeError as e:
            assert str(e) == "Invalid object type", e
        else:
            raise AssertionError(other)
)"));
    }

}
