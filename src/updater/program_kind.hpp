#pragma once
// What machine a program file is built for, as its ELF header says. A package signed for the
// right version but built for another machine would replace the program with one that can never
// start again ("Exec format error"), so an update is taken only when its header names the same
// class, byte order and machine as the program that runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::updater {

struct ProgramKind {
    std::uint8_t elf_class = 0;   // ELFCLASS32 or ELFCLASS64
    std::uint8_t byte_order = 0;  // ELFDATA2LSB or ELFDATA2MSB
    std::uint16_t machine = 0;    // EM_X86_64, EM_AARCH64...

    bool operator==(const ProgramKind&) const = default;
};

// The kind of an executable or shared-object ELF file from its first bytes; nothing for
// anything else (a script, an object file, a truncated header).
[[nodiscard]] std::optional<ProgramKind> program_kind(std::string_view header);
// "x86_64", "aarch64", "i386"...: the machine as users know it.
[[nodiscard]] std::string machine_name(const ProgramKind& kind);

// Fails, saying why, unless `package` is a program for the machine of the running one.
[[nodiscard]] Result<> check_runs_here(std::string_view package);

}  // namespace tarnel::updater
