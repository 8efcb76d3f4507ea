#pragma once
// The functions of the sidebar page the program calls, each declared once
// with its arguments, and the scripts that call them. Arguments travel as
// script literals made from JSON, never as spliced text.

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumaret::sidebar {

// What an argument is to the page.
enum class ArgKind { Json, String };

template <typename T>
struct ArgKindOf;
template <>
struct ArgKindOf<nlohmann::ordered_json> {
    static constexpr ArgKind value = ArgKind::Json;
};
template <>
struct ArgKindOf<std::string_view> {
    static constexpr ArgKind value = ArgKind::String;
};

// A page function as the table lists it.
struct PageFunctionInfo {
    std::string_view name;
    std::span<const ArgKind> args;
};

// A global function of the page, window[name], taking Args.
template <typename... Args>
struct PageFunction {
    static constexpr std::array<ArgKind, sizeof...(Args)> kArgs{ArgKindOf<Args>::value...};
    std::string_view name;
    constexpr PageFunctionInfo info() const { return {name, kArgs}; }
};

// The snapshot the page renders from (snapshot_value).
inline constexpr PageFunction<nlohmann::ordered_json> kRenderState{"__renderState"};
inline constexpr PageFunction<> kOpenAddModal{"__openAddModal"};
inline constexpr PageFunction<> kOpenHelpModal{"__openHelpModal"};
// A folder the person picked, into the settings' field or the account form's.
inline constexpr PageFunction<std::string_view> kSetDefaultBackupDir{"__setDefaultBackupDir"};
inline constexpr PageFunction<std::string_view> kSetAccountBackupDir{"__setAccountBackupDir"};

// Every function above: the page must define each of them.
inline constexpr std::array kSidebarFunctions{
    kRenderState.info(),         kOpenAddModal.info(),        kOpenHelpModal.info(),
    kSetDefaultBackupDir.info(), kSetAccountBackupDir.info(),
};

// The value as a script literal: compact JSON with '<' and the line
// separators escaped, so it cannot end a script element or a line in older
// engines. Invalid UTF-8 becomes U+FFFD.
std::string script_literal(const nlohmann::ordered_json& value);
std::string script_literal(std::string_view text);

// "window.NAME && window.NAME(ARGS);" from literals already made.
std::string call_script(std::string_view name, std::span<const std::string> literals);

// The script that calls `fn` with `args`; a page without the function
// ignores it.
template <typename... Args>
std::string page_call(const PageFunction<Args...>& fn, const std::type_identity_t<Args>&... args) {
    const std::array<std::string, sizeof...(Args)> literals{script_literal(args)...};
    return call_script(fn.name, literals);
}

}  // namespace lumaret::sidebar
