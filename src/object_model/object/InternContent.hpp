// Intern content: the content hash and the content comparison of immutable memo objects, by
// which an intern class finds a stored object of equal content. Both read one canonical stream
// of tokens, integers and byte strings (never built) that says the same for the same content
// whether it is stored (the root or a nested o_embedded_object) or pending (the values of an
// ImmutableObjectInitializer), held by reference or embedded, and in whatever order fields, set
// elements and dict pairs are met. The hash is FNV-1a over the stream (the hashes of fields,
// set elements and dict pairs summed, so order does not count); it is the stored key of the
// content index, so every byte of the stream is stored format. The comparison walks two contents
// side by side, looking unordered parts up on the right side.
// Each field, set element and dict pair is bounded to 1,048,576 stream bytes (a reference costs
// 1024) and walks nest at most c_max_embedded_depth levels; past either InputException "Intern
// content stream size threshold exceeded; possible reference cycle".
// Stateless; requires the API lock and the interpreter's global lock (Python values are read,
// references loaded, the initializer pool consulted). The fixture resolves references and may
// be null when the content has none.
#pragma once

#include <cstdint>

#include <core/memory/swine_ptr.hpp>
#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    // The content hash of a stored object, and of a pending one; equal content, equal hash.
    std::uint64_t intern_hash(const swine_ptr<Fixture> &fixture, const o_embedded_object &object);
    std::uint64_t intern_hash(const swine_ptr<Fixture> &fixture, const ImmutableObjectInitializer &initializer);

    // -1, 0 or 1: 0 for equal content. A pending object against a stored one looks each field
    // up by its key; two pending objects compare their fields in order, so they are equal only
    // when they list the same keys in the same order.
    int intern_compare(const swine_ptr<Fixture> &fixture, const ImmutableObjectInitializer &a,
                       const o_embedded_object &b);
    int intern_compare(const swine_ptr<Fixture> &fixture, const o_embedded_object &a, const o_embedded_object &b);
    int intern_compare(const swine_ptr<Fixture> &fixture, const o_embedded_object &a,
                       const ImmutableObjectInitializer &b);
    int intern_compare(const swine_ptr<Fixture> &fixture, const ImmutableObjectInitializer &a,
                       const ImmutableObjectInitializer &b);

}
