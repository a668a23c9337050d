// Test objects for queries until memo objects exist: the object of unique address u is a Python
// int of u's value, cached in its fixture's language cache under u's address. loadCachedObject
// is the toolkit's object loader over them: the cached object at the address, when its instance
// id is the one asked for (or 0 is asked). It counts its calls and keeps the options of the last.
// Requires: the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::test
{

    inline std::uint64_t loads = 0;
    inline AccessFlags last_access;

    inline PyObject *loadCachedObject(Fixture &fixture, Address address, object_model::ClassFactory &, PyTypeObject *,
                                      std::uint16_t instance_id, AccessFlags access)
    {
        ++loads;
        last_access = access;
        PyObject *object = fixture.getLangCacheView().get(address);
        if (object && instance_id != 0 &&
            UniqueAddress::fromValue(PyLong_AsUnsignedLongLong(object)).getInstanceId() != instance_id) {
            Py_DECREF(object);
            return nullptr;
        }
        return object;
    }

    // The test object of the unique address, cached in the fixture (a new reference).
    inline PyObject *cacheTestObject(Fixture &fixture, UniqueAddress unique_address)
    {
        PyObject *object = PyLong_FromUnsignedLongLong(unique_address.m_value);
        fixture.getLangCacheView().add(unique_address.getAddress(), object);
        return object;
    }

    // The unique address a test object stands for.
    inline UniqueAddress uniqueAddressOf(PyObject *object)
    {
        return UniqueAddress::fromValue(PyLong_AsUnsignedLongLong(object));
    }

}
