// has_fixture<T>: a persistent handle T (a v_object or a v_bvector) bound to the fixture that
// owns its data, the base of every object-model object that lives in a prefix. It creates the
// object's record in the fixture, reaches the fixture again, and refuses to once the fixture is
// gone. The link holds one weak count on the fixture's swine_ptr block, so the fixture may be
// closed and destroyed while objects still refer to it; the block goes with the last of them.
// Thread-safety: as T; the block's counts are atomic.
// Invariant: a linked object's handle, once it has a record, lives in the linked fixture.
#pragma once

#include <cstdint>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/mptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    namespace detail
    {
        // The link, a base in front of the handle so that the block outlives the handle's
        // destructor.
        struct fixture_link
        {
            weak_swine_ptr<Fixture> m_fixture;
        };
    }

    template <typename T> class has_fixture : private detail::fixture_link, public T
    {
    public:
        has_fixture() = default;
        // Opens the record at the address in the fixture; args are T's opening options.
        template <typename... Args>
        has_fixture(const swine_ptr<Fixture> &fixture, Address address, Args &&...args)
            : detail::fixture_link{fixture}, T(mptr(*fixture, address), std::forward<Args>(args)...)
        {
        }
        has_fixture(const has_fixture &) = default;
        has_fixture(has_fixture &&) noexcept = default;
        has_fixture &operator=(const has_fixture &) = delete;

        // The source's fixture must be alive, as moving a handle lists it there: InternalException
        // "Object instance inaccessible" otherwise, and nothing changes.
        has_fixture &operator=(has_fixture &&other)
        {
            const swine_ptr<Fixture> fixture = other.getFixture();
            static_cast<T &>(*this) = std::move(static_cast<T &>(other));
            m_fixture = fixture;
            return *this;
        }

        // InternalException "Object instance inaccessible" once the fixture is gone (or for an
        // object never linked).
        swine_ptr<Fixture> getFixture() const
        {
            swine_ptr<Fixture> fixture = m_fixture.lock();
            if (!fixture) {
                THROWF_COLD(InternalException, "Object instance inaccessible");
            }
            return fixture;
        }

        // Creates the record at a unique address of the fixture (T's arguments, access options
        // last); its instance id.
        template <typename... Args> std::uint16_t initUnique(const swine_ptr<Fixture> &fixture, Args &&...args)
        {
            m_fixture = fixture;
            return T::initUnique(*fixture, std::forward<Args>(args)...);
        }

        // Creates the record with a plain allocation (T's creating arguments).
        template <typename... Args> void init(const swine_ptr<Fixture> &fixture, Args &&...args)
        {
            T created(*fixture, std::forward<Args>(args)...);
            m_fixture = fixture;
            static_cast<T &>(*this) = std::move(created);
        }
    };

}
