#pragma once

namespace vorlanti {

// Visits a variant with one lambda per alternative: std::visit(Overloaded{[](const A&) {...}, ...}, value).
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, so also older Apple clang).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace vorlanti
