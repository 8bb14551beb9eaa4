#pragma once

#include <cstdint>

namespace kadorina {

// Carbon Event Manager modifier mask: the form hot keys are registered and
// shortcuts are stored in.
namespace carbon {
inline constexpr std::uint32_t cmdKey = 0x0100;
inline constexpr std::uint32_t shiftKey = 0x0200;
inline constexpr std::uint32_t optionKey = 0x0800;
inline constexpr std::uint32_t controlKey = 0x1000;
}  // namespace carbon

// NSEventModifierFlags bits: the form key events and menu key equivalents use.
namespace event_flags {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t help = 0x400000;
inline constexpr std::uint64_t function = 0x800000;
}  // namespace event_flags

}  // namespace kadorina
