// asNative: the native Python kind that stands for a persistent collection kind, as a schema
// shows the kinds of stored values (a stored list is shown as a list). Every other kind is its
// own native kind.
// Pure; thread-safe.
#pragma once

#include <bindings/python/TypeId.hpp>

namespace hvk::bindings
{

    constexpr TypeId asNative(TypeId id) noexcept
    {
        switch (id) {
        case TypeId::HVK_LIST: return TypeId::LIST;
        case TypeId::HVK_DICT: return TypeId::DICT;
        case TypeId::HVK_TUPLE: return TypeId::TUPLE;
        case TypeId::HVK_SET: return TypeId::SET;
        case TypeId::HVK_BYTEARRAY: return TypeId::BYTEARRAY;
        default: return id;
        }
    }

}
