#pragma once
// Builds one std::visit visitor from several lambdas.

namespace lumaret {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace lumaret
