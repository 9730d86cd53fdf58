/*
 * Compares the ELF header of an offered package with that of the running program. program_kind
 * does the parsing for both sides: check_runs_here gives it the package, and running_program_kind
 * gives it the first bytes of /proc/self/exe. Whatever cannot be recognised on either side ends in
 * a refusal, so an install goes ahead only on a positive match. machine_name serves the error
 * message alone and takes no part in the decision.
 */
#include "updater/program_kind.hpp"

#include <cstring>
#include <fstream>

#include <elf.h>

#include <fmt/format.h>

namespace tarnel::updater {

namespace {

std::uint16_t read_u16(std::string_view at, std::uint8_t byte_order) {
    const auto lo = static_cast<unsigned char>(at[0]), hi = static_cast<unsigned char>(at[1]);
    // The bytes 3E 00 in a little-endian file and 00 3E in a big-endian one both give 0x003E.
    return static_cast<std::uint16_t>(byte_order == ELFDATA2MSB ? (lo << 8) | hi : (hi << 8) | lo);
}

std::optional<ProgramKind> running_program_kind() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    // These 20 bytes are the 16 of e_ident plus two each for e_type and e_machine. A shorter read
    // counts as an unknown program.
    char header[EI_NIDENT + 4] = {};
    if (!self.read(header, sizeof header)) return std::nullopt;
    return program_kind(std::string_view(header, sizeof header));
}

}  // namespace

std::optional<ProgramKind> program_kind(std::string_view header) {
    // e_type and e_machine follow e_ident at the same place in both classes.
    if (header.size() < EI_NIDENT + 4 || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    // The machine stays 0 until the byte order has been checked, since its two bytes cannot be
    // read without it.
    ProgramKind kind{static_cast<std::uint8_t>(header[EI_CLASS]), static_cast<std::uint8_t>(header[EI_DATA]), 0};
    if ((kind.elf_class != ELFCLASS32 && kind.elf_class != ELFCLASS64) ||
        (kind.byte_order != ELFDATA2LSB && kind.byte_order != ELFDATA2MSB) || header[EI_VERSION] != EV_CURRENT)
        return std::nullopt;
    const std::uint16_t type = read_u16(header.substr(EI_NIDENT), kind.byte_order);
    // ET_DYN has to be accepted because position-independent executables carry it, just as shared
    // libraries do. Object files and core dumps are refused.
    if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
    kind.machine = read_u16(header.substr(EI_NIDENT + 2), kind.byte_order);
    return kind;
}

std::string machine_name(const ProgramKind& kind) {
    const bool wide = kind.elf_class == ELFCLASS64;
    switch (kind.machine) {
        // The x32 ABI uses the x86-64 machine number in a 32-bit file, so only the class tells the
        // two apart.
        case EM_X86_64: return wide ? "x86_64" : "x32";
        case EM_386: return "i386";
        case EM_AARCH64: return wide ? "aarch64" : "aarch64 ilp32";
        case EM_ARM: return "arm";
        case EM_RISCV: return wide ? "riscv64" : "riscv32";
        case EM_PPC64: return kind.byte_order == ELFDATA2LSB ? "ppc64le" : "ppc64";
        case EM_S390: return wide ? "s390x" : "s390";
        case EM_MIPS: return wide ? "mips64" : "mips";
        case EM_LOONGARCH: return "loongarch64";
        default: break;
    }
    return fmt::format("mașina ELF {} ({} biți)", kind.machine, wide ? 64 : 32);
}

Result<> check_runs_here(std::string_view package) {
    const auto offered = program_kind(package);
    if (!offered) return fail_runtime("Pachetul de actualizare nu este un program pentru acest sistem");
    const auto running = running_program_kind();
    if (!running) return fail_runtime("Tipul programului care rulează nu poate fi citit: actualizarea nu a fost instalată");
    // Class, byte order and machine must all agree, so an i386 package is refused on x86_64 even
    // where the kernel could run it.
    if (*offered != *running)
        return fail_runtime("Pachetul de actualizare este un program pentru " + machine_name(*offered) +
                            ", iar acest calculator rulează " + machine_name(*running) +
                            ": actualizarea nu a fost instalată");
    return {};
}

}  // namespace tarnel::updater
