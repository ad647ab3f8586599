// Doc texts whose text signature the table line makes. A method's doc starts
// with "leaf($self, a, b)\n--\n\n", built here at compile time from the
// qualified name and the parameter names the table line already gives, so
// each is written once:
//
//     method<talu7_read_thing, "DeviceContext.talu7_read_thing", "slave_id">(
//         signed_doc<"Read the thing.">)
//
// gives "talu7_read_thing($self, slave_id)\n--\n\nRead the thing.".
#pragma once

#include <cstddef>

#include "python/binding.hpp"

namespace talu7::py {

// Two names joined, e.g. Name("DeviceContext.") + Method.
template <size_t A, size_t B>
constexpr Name<A + B - 1> operator+(const Name<A>& a, const Name<B>& b) {
    char joined[A + B - 1]{};
    for (size_t i = 0; i + 1 < A; ++i) joined[i] = a.s[i];
    for (size_t i = 0; i < B; ++i) joined[A - 1 + i] = b.s[i];
    return Name<A + B - 1>(joined);
}

namespace detail {
// Where the leaf of a qualified name starts: after its last '.'.
template <size_t N>
constexpr size_t leaf_start(const Name<N>& qual) {
    size_t start = 0;
    for (size_t i = 0; i + 1 < N; ++i) {
        if (qual.s[i] == '.') start = i + 1;
    }
    return start;
}

// The leaf of a qualified name as a name of its own.
template <Name Qual>
constexpr auto leaf_name() {
    constexpr size_t start = leaf_start(Qual);
    constexpr size_t size = sizeof(Qual.s) - start;
    char leaf[size]{};
    for (size_t i = 0; i < size; ++i) leaf[i] = Qual.s[start + i];
    return Name<size>(leaf);
}

template <Name Qual, Name Text, Name... Params>
inline constexpr auto kSignedDoc = ((leaf_name<Qual>() + Name("($self")) + ... +
                                    (Name(", ") + Params)) +
                                   Name(")\n--\n\n") + Text;
}  // namespace detail

// A method's doc text without its text signature.
template <Name Text>
struct SignedDoc {};
template <Name Text>
inline constexpr SignedDoc<Text> signed_doc{};

// The table line of a method whose text signature is made from its name and
// parameters. Such a signature shows no defaults: every parameter is required.
template <LockUse Use, auto Body, Name Qual, Name... Params, Name Text>
CallableDef method_with(SignedDoc<Text> /*doc*/) {
    using C = CallableWith<Use, Body, Qual, Params...>;
    static_assert(C::kRequired == C::kCount, "a made text signature shows no defaults");
    return method_with<Use, Body, Qual, Params...>(detail::kSignedDoc<Qual, Text, Params...>.s);
}
template <auto Body, Name Qual, Name... Params, Name Text>
CallableDef method(SignedDoc<Text> doc) {
    return method_with<LockUse::Release, Body, Qual, Params...>(doc);
}
template <auto Body, Name Qual, Name... Params, Name Text>
CallableDef instant_method(SignedDoc<Text> doc) {
    return method_with<LockUse::Keep, Body, Qual, Params...>(doc);
}

}  // namespace talu7::py
