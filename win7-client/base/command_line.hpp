// A child process's command line and environment block, written the way
// the system reads them back.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velkoran::base {

// One argument as CommandLineToArgvW reads it back: quoted when it is empty
// or holds a space, tab or quote; backslashes doubled only before a quote.
std::u16string quoteArgument(std::u16string_view argument);
// The arguments quoted and joined with single spaces.
std::u16string commandLine(std::span<const std::u16string> arguments);

// A Unicode environment block (entries ending in NUL, then one more NUL)
// with every entry of `current` except those whose name matches one of
// `overrides` ignoring case, plus the overrides, sorted by name ignoring case
// as CreateProcess expects. `current` is a block as the system gives it.
std::u16string environmentBlock(
    std::u16string_view current,
    std::span<const std::pair<std::u16string, std::u16string>> overrides);

}  // namespace velkoran::base
